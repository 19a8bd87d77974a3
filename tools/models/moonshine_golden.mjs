#!/usr/bin/env node
// Writes the golden files of the Moonshine family's tests: onnxruntime's transcripts of espeak-ng speech
// for a table of sentences, and the encoder output and first-step logits of one short sentence.
//
//   node moonshine_golden.mjs SENTENCES.json OUT_DIR [--cache DIR]
//
// The speech is made exactly as the tests make it: espeak-ng -v en-us -s 150, then sox (without dither,
// so the samples are the same on every run) to 16 kHz mono
// 16-bit with 0.3 s of silence before and after.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { moonshine } from './reference.mjs';

const TENSOR_SENTENCE = 'The quick brown fox jumps over the lazy dog.';
const FRAME_STRIDE = 4;    // every fourth encoder frame keeps the golden file small
const TOP_LOGITS = 256;    // the largest first-step logits, by onnxruntime's ranking

function speak(folder, text) {
    const raw = path.join(folder, 'espeak.wav');
    const wav = path.join(folder, 'speech.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', raw, text], { timeout: 60000 });
    execFileSync('sox', ['-D', raw, '-r', '16000', '-c', '1', '-b', '16', wav, 'pad', '0.3', '0.3'], { timeout: 60000 });
    return wav;
}

async function main(argv) {
    const cacheAt = argv.indexOf('--cache');
    const cache = cacheAt >= 0 ? argv[cacheAt + 1]
        : path.join(process.env.SONVERA_CACHE || path.join(os.homedir(), '.cache', 'sonvera'), 'models');
    const [sentencesFile, outDir] = argv.filter((a, i) => !a.startsWith('--') && !(cacheAt >= 0 && i === cacheAt + 1));
    if (!sentencesFile || !outDir) throw new Error('usage: moonshine_golden.mjs SENTENCES.json OUT_DIR [--cache DIR]');
    const sentences = JSON.parse(readFileSync(sentencesFile, 'utf8'));
    const vocabulary = path.join(cache, 'onnx', 'llama-tokenizer', 'vocabulary.txt');
    const options = { executionProviders: ['cpu'], intraOpNumThreads: 1, interOpNumThreads: 1 };
    const folder = mkdtempSync(path.join(os.tmpdir(), 'moonshine-golden-'));
    try {
        const transcripts = [];
        for (const text of sentences) {
            const wav = speak(folder, text);
            const entry = { text };
            for (const size of ['tiny', 'base']) {
                const r = await moonshine(path.join(cache, 'onnx', `moonshine-${size}`), vocabulary, wav, options);
                entry[size] = { text: r.text, tokens: r.tokens };
            }
            transcripts.push(entry);
        }
        writeFileSync(path.join(outDir, 'reference_transcripts.json'), `${JSON.stringify(transcripts, null, 1)}\n`);

        const wav = speak(folder, TENSOR_SENTENCE);
        for (const size of ['tiny', 'base']) {
            const r = await moonshine(path.join(cache, 'onnx', `moonshine-${size}`), vocabulary, wav, options, true);
            const [, frames, d] = r.hiddenDims;
            const kept = [];
            for (let t = 0; t < frames; t += FRAME_STRIDE) kept.push(...r.hidden.slice(t * d, (t + 1) * d));
            writeFileSync(path.join(outDir, `${size}_encoder.f32`), Buffer.from(Float32Array.from(kept).buffer));
            const order = [...r.firstLogits.keys()].sort((a, b) => r.firstLogits[b] - r.firstLogits[a]);
            const top = order.slice(0, TOP_LOGITS).map((id) => [id, r.firstLogits[id]]);
            writeFileSync(path.join(outDir, `${size}_tensors.json`), `${JSON.stringify({
                sentence: TENSOR_SENTENCE, frames, d, frame_stride: FRAME_STRIDE,
                encoder_file: `${size}_encoder.f32`, top_logits: top,
            })}\n`);
        }
    } finally {
        rmSync(folder, { recursive: true, force: true });
    }
}

main(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`moonshine_golden: ${e.message}\n`);
    process.exit(1);
});
