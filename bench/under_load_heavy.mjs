#!/usr/bin/env node
// The heavy neighbour of the busy-machine benchmark: onnxruntime-node transcribing one WAV file with
// Moonshine in a loop, its thread pool on THREADS threads, until it is killed. Prints one line per pass.
//   node under_load_heavy.mjs MODEL_DIR VOCABULARY SPEECH.wav THREADS
import { moonshine } from '../tools/models/reference.mjs';

const [modelDir, vocabulary, wav, threadsArg] = process.argv.slice(2);
if (!wav || !threadsArg) {
    process.stderr.write('usage: under_load_heavy.mjs MODEL_DIR VOCABULARY SPEECH.wav THREADS\n');
    process.exit(2);
}
const options = { executionProviders: ['cpu'], intraOpNumThreads: Number(threadsArg), interOpNumThreads: 1 };
for (let pass = 1; ; pass++) {
    const result = await moonshine(modelDir, vocabulary, wav, options);
    process.stdout.write(`pass ${pass}: ${((result.encoder_ms + result.decoder_ms) / 1000).toFixed(2)} s\n`);
}
