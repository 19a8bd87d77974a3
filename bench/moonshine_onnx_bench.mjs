#!/usr/bin/env node
// Times onnxruntime-node on the original Moonshine ONNX files for one WAV file: a warm-up run, then the
// median of several. Prints one JSON line like moonshine_bench does.
//   node moonshine_onnx_bench.mjs MODEL_DIR VOCABULARY SPEECH.wav THREADS [RUNS]
import { moonshine, readWav } from '../tools/models/reference.mjs';

const [modelDir, vocabulary, wav, threadsArg, runsArg] = process.argv.slice(2);
if (!wav || !threadsArg) {
    process.stderr.write('usage: moonshine_onnx_bench.mjs MODEL_DIR VOCABULARY SPEECH.wav THREADS [RUNS]\n');
    process.exit(2);
}
const options = { executionProviders: ['cpu'], intraOpNumThreads: Number(threadsArg), interOpNumThreads: 1 };
const runs = Math.max(1, Number(runsArg || 3));
const seconds = [];
let result = null;
let peak = 0;
for (let i = 0; i <= runs; i++) {
    result = await moonshine(modelDir, vocabulary, wav, options);
    if (i === 0) peak = process.resourceUsage().maxRSS; // one pair of sessions, as one transcription needs
    else seconds.push((result.encoder_ms + result.decoder_ms) / 1000);
}
seconds.sort((a, b) => a - b);
const median = seconds[Math.floor(seconds.length / 2)];
const audio = readWav(wav).length / 16000;
process.stdout.write(`${JSON.stringify({ audio_s: audio, run_s: median, rtf: median / audio,
                                         peak_rss_mb: peak / 1024, text: result.text })}\n`);
