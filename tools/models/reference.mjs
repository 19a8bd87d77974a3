#!/usr/bin/env node
// Runs the original ONNX models with onnxruntime on a 16 kHz mono WAV file: the independent reference for
// golden files and the speed peer for benchmarks.
//
//   node reference.mjs moonshine MODEL_DIR VOCABULARY WAV [--json] [--threads N]
//       MODEL_DIR holds encoder_model.onnx and decoder_model_merged.onnx; VOCABULARY is the pieces file
//       (one piece a line, in id order). Prints the transcript, or with --json the token ids, the text and
//       the encoder and decoder times in milliseconds.
//   node reference.mjs silero MODEL.onnx WAV [--json] [--threads N]
//       Prints one speech probability per 512-sample frame, one a line (with --json, as one array).
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import ort from 'onnxruntime-node';

const SAMPLE_RATE = 16000;
// Greedy decoding stops at end-of-stream or at the model's position cap.
const BOS_ID = 1;
const EOS_ID = 2;
const MAX_TOKENS = 194;
// Silero at 16 kHz scores 512-sample frames, each preceded by the last 64 samples before it.
const VAD_FRAME = 512;
const VAD_CONTEXT = 64;

function fail(message) {
    process.stderr.write(`reference: ${message}\n`);
    process.exit(2);
}

// Reads 16-bit PCM or 32-bit float WAV data; anything but 16 kHz mono is refused.
export function readWav(file) {
    const buf = readFileSync(file);
    if (buf.length < 12 || buf.toString('ascii', 0, 4) !== 'RIFF' || buf.toString('ascii', 8, 12) !== 'WAVE') {
        throw new Error(`${file}: not a WAV file`);
    }
    let format = null;
    for (let pos = 12; pos + 8 <= buf.length;) {
        const id = buf.toString('ascii', pos, pos + 4);
        const size = buf.readUInt32LE(pos + 4);
        const body = pos + 8;
        if (body + size > buf.length && id !== 'data') throw new Error(`${file}: truncated ${id} chunk`);
        if (id === 'fmt ') {
            if (size < 16) throw new Error(`${file}: short fmt chunk`);
            let tag = buf.readUInt16LE(body);
            if (tag === 0xfffe && size >= 26) tag = buf.readUInt16LE(body + 24);
            format = { tag, channels: buf.readUInt16LE(body + 2), rate: buf.readUInt32LE(body + 4),
                       bits: buf.readUInt16LE(body + 14) };
        } else if (id === 'data') {
            if (!format) throw new Error(`${file}: data before fmt`);
            if (format.channels !== 1 || format.rate !== SAMPLE_RATE) {
                throw new Error(`${file}: need 16000 Hz mono, got ${format.rate} Hz with ${format.channels} channels`);
            }
            const end = Math.min(body + size, buf.length);
            if (format.tag === 1 && format.bits === 16) {
                const out = new Float32Array((end - body) >> 1);
                for (let i = 0; i < out.length; i++) out[i] = buf.readInt16LE(body + 2 * i) / 32768;
                return out;
            }
            if (format.tag === 3 && format.bits === 32) {
                const out = new Float32Array((end - body) >> 2);
                for (let i = 0; i < out.length; i++) out[i] = buf.readFloatLE(body + 4 * i);
                return out;
            }
            throw new Error(`${file}: unsupported sample format ${format.tag} with ${format.bits} bits`);
        }
        pos = body + size + (size & 1);
    }
    throw new Error(`${file}: no data chunk`);
}

// SentencePiece decoding: the mark U+2581 is a space, <0xNN> pieces are raw bytes, control tokens vanish.
function decodePieces(ids, pieces) {
    const bytes = [];
    for (const id of ids) {
        if (id <= EOS_ID || id >= pieces.length) continue;
        const piece = pieces[id];
        const byte = /^<0x([0-9A-F]{2})>$/.exec(piece);
        if (byte) bytes.push(parseInt(byte[1], 16));
        else bytes.push(...Buffer.from(piece.replaceAll('\u2581', ' '), 'utf8'));
    }
    return Buffer.from(bytes).toString('utf8').trim();
}

function argmax(data, offset, n) {
    let best = 0;
    for (let i = 1; i < n; i++) if (data[offset + i] > data[offset + best]) best = i;
    return best;
}

// `keep` also returns the encoder output and the first step's logits (for golden files).
export async function moonshine(modelDir, vocabularyFile, wavFile, options, keep = false) {
    const pieces = readFileSync(vocabularyFile, 'utf8').split('\n');
    const samples = readWav(wavFile);
    const encoder = await ort.InferenceSession.create(path.join(modelDir, 'encoder_model.onnx'), options);
    const decoder = await ort.InferenceSession.create(path.join(modelDir, 'decoder_model_merged.onnx'), options);

    const t0 = performance.now();
    const { last_hidden_state: hidden } = await encoder.run({
        input_values: new ort.Tensor('float32', samples, [1, samples.length]) });
    const t1 = performance.now();

    const pastInputs = decoder.inputMetadata.filter((m) => m.name.startsWith('past_key_values.'));
    const cache = {};
    for (const m of pastInputs) {
        cache[m.name] = new ort.Tensor('float32', new Float32Array(0), [1, m.shape[1], 0, m.shape[3]]);
    }
    const tokens = [];
    let firstLogits = null;
    let token = BOS_ID;
    for (let step = 0; step < MAX_TOKENS; step++) {
        const out = await decoder.run({
            input_ids: new ort.Tensor('int64', BigInt64Array.from([BigInt(token)]), [1, 1]),
            encoder_hidden_states: hidden,
            use_cache_branch: new ort.Tensor('bool', [step > 0], [1]),
            ...cache,
        });
        const vocab = out.logits.dims[2];
        if (keep && step === 0) firstLogits = out.logits.data.slice(out.logits.data.length - vocab);
        token = argmax(out.logits.data, out.logits.data.length - vocab, vocab);
        for (const m of pastInputs) {
            const present = m.name.replace('past_key_values.', 'present.');
            // The cross-attention keys and values are computed on the first step only.
            if (step === 0 || m.name.endsWith('.decoder.key') || m.name.endsWith('.decoder.value')) {
                cache[m.name] = out[present];
            }
        }
        if (token === EOS_ID) break;
        tokens.push(token);
    }
    const t2 = performance.now();
    const text = decodePieces(tokens, pieces);
    const result = { tokens, text, encoder_ms: t1 - t0, decoder_ms: t2 - t1 };
    if (keep) Object.assign(result, { hidden: hidden.data, hiddenDims: hidden.dims, firstLogits });
    return result;
}

async function silero(modelFile, wavFile, options) {
    const samples = readWav(wavFile);
    const session = await ort.InferenceSession.create(modelFile, options);
    const input = new Float32Array(VAD_CONTEXT + VAD_FRAME);
    let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
    const sr = new ort.Tensor('int64', BigInt64Array.from([BigInt(SAMPLE_RATE)]), []);
    const probabilities = [];
    for (let start = 0; start + VAD_FRAME <= samples.length; start += VAD_FRAME) {
        input.copyWithin(0, VAD_FRAME);  // the last 64 samples of the previous window become the context
        input.set(samples.subarray(start, start + VAD_FRAME), VAD_CONTEXT);
        const out = await session.run({
            input: new ort.Tensor('float32', input.slice(), [1, input.length]), state, sr });
        probabilities.push(out.output.data[0]);
        state = out.stateN;
    }
    return probabilities;
}

async function main(argv) {
    const json = argv.includes('--json');
    const threadsAt = argv.indexOf('--threads');
    const threads = threadsAt >= 0 ? Number(argv[threadsAt + 1]) : 0;
    const args = argv.filter((a, i) => !a.startsWith('--') && !(threadsAt >= 0 && i === threadsAt + 1));
    const options = { executionProviders: ['cpu'], intraOpNumThreads: threads, interOpNumThreads: 1 };
    if (args[0] === 'moonshine' && args.length === 4) {
        const result = await moonshine(args[1], args[2], args[3], options);
        process.stdout.write(json ? `${JSON.stringify(result)}\n` : `${result.text}\n`);
    } else if (args[0] === 'silero' && args.length === 3) {
        const probabilities = await silero(args[1], args[2], options);
        process.stdout.write(json ? `${JSON.stringify(probabilities)}\n`
                                  : probabilities.map((p) => p.toFixed(6)).join('\n') + '\n');
    } else {
        fail('usage: reference.mjs moonshine MODEL_DIR VOCABULARY WAV | silero MODEL.onnx WAV [--json] [--threads N]');
    }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
    main(process.argv.slice(2)).catch((e) => fail(e.message));
}
