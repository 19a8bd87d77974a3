// The speed peer: the original Silero v6.2 ONNX file in onnxruntime-node, one 512-sample frame per call
// (the network's own interface), state carried. Prints microseconds per frame for feeds of 1 to 10
// frames and for 256-frame blocks, on one and two threads.
//   node bench/silero_vad_ort.mjs [MODEL.onnx]
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tools', 'models', 'package.json'));
const ort = require('onnxruntime-node');

const cache = process.env.SONVERA_CACHE || path.join(os.homedir(), '.cache', 'sonvera');
const model = process.argv[2] || path.join(cache, 'models', 'onnx', 'silero-vad', 'silero_vad_v6.onnx');
const FRAME = 512;
const CONTEXT = 64;

function signal(n) {
    const out = new Float32Array(n);
    for (let i = 0; i < n; ++i) {
        const t = i / 16000;
        const f0 = 140 + 30 * Math.sin(2 * Math.PI * 0.5 * t);
        let v = 0;
        for (let h = 1; h <= 5; ++h) v += Math.sin(2 * Math.PI * f0 * h * t) / h;
        out[i] = 0.2 * v;
    }
    return out;
}

async function measure(threads, frames) {
    const session = await ort.InferenceSession.create(model, {
        executionProviders: ['cpu'], intraOpNumThreads: threads, interOpNumThreads: 1 });
    const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
    const samples = signal(frames * FRAME);
    let state = new ort.Tensor('float32', new Float32Array(256), [2, 1, 128]);
    const input = new Float32Array(CONTEXT + FRAME);
    const feed = async () => {
        for (let f = 0; f < frames; ++f) {
            input.copyWithin(0, FRAME);
            input.set(samples.subarray(f * FRAME, (f + 1) * FRAME), CONTEXT);
            const out = await session.run({ input: new ort.Tensor('float32', input.slice(), [1, input.length]), state, sr });
            state = out.stateN;
        }
    };
    for (let i = 0; i < 20; ++i) await feed();
    const rounds = Math.max(20, Math.ceil(4000 / frames));
    const start = process.hrtime.bigint();
    for (let i = 0; i < rounds; ++i) await feed();
    const us = Number(process.hrtime.bigint() - start) / 1000;
    await session.release();
    return us / (rounds * frames);
}

for (const threads of [1, 2]) {
    for (const frames of [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 256]) {
        const us = await measure(threads, frames);
        process.stdout.write(`onnxruntime-node threads=${threads} frames=${frames}: ${us.toFixed(1)} us/frame\n`);
    }
}
