// Points the official OpenAI and Anthropic client libraries at the provider double and checks that the
// double reads their requests and that they read its answers, in the shapes the application's own client
// sends and expects. Usage: node check.mjs [path to llm_mock_provider_server]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const server = process.argv[2] ?? '../../build/release/src/llm_client/tests/llm_mock_provider_server';
const child = spawn(server, [], { stdio: ['pipe', 'pipe', 'inherit'] });
let output = '';
child.stdout.setEncoding('utf8');
const port = await new Promise((resolve, reject) => {
  child.stdout.on('data', (chunk) => {
    output += chunk;
    const line = output.indexOf('\n');
    if (line >= 0 && !output.startsWith('done')) resolve(Number(output.slice(0, line)));
  });
  child.on('error', reject);
});
const base = `http://127.0.0.1:${port}`;

const openai = new OpenAI({ apiKey: 'sk-check', baseURL: `${base}/v1`, maxRetries: 0 });
const chat = await openai.chat.completions.create({
  model: 'gpt-check',
  messages: [
    { role: 'system', content: 'Fix it.' },
    { role: 'user', content: 'hello' },
  ],
  stream: false,
  response_format: {
    type: 'json_schema',
    json_schema: { name: 'transcription_output', strict: true, schema: { type: 'object' } },
  },
});
assert.equal(chat.choices[0].message.content, 'Hello from the double.');
assert.equal(chat.choices[0].finish_reason, 'stop');

const models = [];
for await (const model of openai.models.list()) models.push(model.id);
assert.deepEqual(models, ['model-a']);

const anthropic = new Anthropic({ apiKey: 'ak-check', baseURL: base, maxRetries: 0 });
const message = await anthropic.messages.create({
  model: 'claude-x',
  max_tokens: 4096,
  messages: [{ role: 'user', content: 'prompt' }],
});
assert.equal(message.content.filter((b) => b.type === 'text').map((b) => b.text).join(''), 'Hello from Messages.');
assert.equal(message.stop_reason, 'end_turn');

output = '';
child.stdin.end();
await once(child, 'exit');
const requests = output.trim().split('\n').map((line) => JSON.parse(line));
const header = (r, name) =>
  Object.entries(r.headers).find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1];

assert.equal(requests.length, 3);
assert.equal(requests[0].method, 'POST');
assert.equal(requests[0].target, '/v1/chat/completions');
assert.equal(header(requests[0], 'authorization'), 'Bearer sk-check');
const chatBody = JSON.parse(requests[0].body);
assert.deepEqual(Object.keys(chatBody).sort(), ['messages', 'model', 'response_format', 'stream']);
assert.equal(chatBody.response_format.json_schema.name, 'transcription_output');

assert.equal(requests[1].method, 'GET');
assert.equal(requests[1].target, '/v1/models');

assert.equal(requests[2].target, '/v1/messages');
assert.equal(header(requests[2], 'x-api-key'), 'ak-check');
assert.equal(header(requests[2], 'anthropic-version'), '2023-06-01');
assert.deepEqual(JSON.parse(requests[2].body), {
  model: 'claude-x',
  max_tokens: 4096,
  messages: [{ role: 'user', content: 'prompt' }],
});
console.log('the OpenAI and Anthropic client libraries and the provider double agree');
