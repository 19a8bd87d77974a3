// Sound for the real application on a private desktop: a private PulseAudio server whose default source
// is a pipe fed in real time (silence unless speech is queued), and espeak-ng speech for it.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Worker } from "node:worker_threads";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// 10 ms of 16 kHz mono s16le.
const BLOCK = 320;

// Blocks go out at real-time pace, queued speech first and silence otherwise; a late wake-up catches up
// with the blocks that were due.
const FEEDER = `
const { openSync, writeSync } = require("node:fs");
const { parentPort, workerData } = require("node:worker_threads");
const { fifo, block, queued } = workerData;
const pipe = openSync(fifo, "w");
const speech = [];
parentPort.on("message", (pcm) => {
    for (let at = 0; at < pcm.length; at += block) speech.push(Buffer.from(pcm.buffer, pcm.byteOffset + at, block));
});
parentPort.postMessage("open");
const silence = Buffer.alloc(block);
const started = performance.now();
let sent = 0;
setInterval(() => {
    const due = Math.floor((performance.now() - started) / 10);
    for (; sent < due; sent++) {
        const next = speech.shift();
        writeSync(pipe, next ?? silence);
        if (next) Atomics.sub(queued, 0, 1);
    }
}, 5);
`;

// The server lives in XDG_RUNTIME_DIR, where the application's PulseAudio client looks for it.
export async function startPulse() {
    const runtime = process.env.XDG_RUNTIME_DIR;
    if (!runtime) throw new Error("XDG_RUNTIME_DIR is not set");
    const home = mkdtempSync(join(tmpdir(), "pulse-"));
    const fifo = join(runtime, "mic.fifo");
    const server = spawn(
        "pulseaudio",
        [
            "--daemonize=no",
            "--exit-idle-time=-1",
            "-n",
            "--use-pid-file=no",
            "--log-level=error",
            "--load=module-native-protocol-unix auth-anonymous=1",
            "--load=module-null-sink sink_name=out",
            `--load=module-pipe-source source_name=mic file=${fifo} format=s16le rate=16000 channels=1`,
        ],
        { env: { ...process.env, HOME: home }, stdio: ["ignore", "inherit", "inherit"] },
    );
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
        if (existsSync(fifo) && spawnSync("pactl", ["info"], { stdio: "ignore" }).status === 0) break;
        await sleep(100);
    }
    spawnSync("pactl", ["set-default-source", "mic"], { stdio: "ignore" });
    // The feeder runs on a thread of its own: a write blocks while the server is not reading, and the
    // test's own event loop has to go on meanwhile.
    const queued = new Int32Array(new SharedArrayBuffer(4));
    const feeder = new Worker(FEEDER, { eval: true, workerData: { fifo, block: BLOCK, queued } });
    await new Promise((resolve, reject) => {
        feeder.once("message", resolve);
        feeder.once("error", reject);
    });

    return {
        say(pcm) {
            const padded = Buffer.alloc(Math.ceil(pcm.length / BLOCK) * BLOCK);
            pcm.copy(padded);
            Atomics.add(queued, 0, padded.length / BLOCK);
            feeder.postMessage(padded);
        },
        speaking: () => Atomics.load(queued, 0) > 0,
        async stop() {
            // The server goes first: its end breaks a write the feeder may be blocked in.
            if (server.exitCode === null && server.signalCode === null) {
                const exited = new Promise((resolve) => server.once("exit", resolve));
                server.kill();
                await exited;
            }
            await feeder.terminate();
            rmSync(home, { recursive: true, force: true });
        },
    };
}

// espeak-ng's voice as 16 kHz mono s16le, with 0.3 s of silence on both sides.
export function speechPcm(text) {
    const folder = mkdtempSync(join(tmpdir(), "speech-"));
    try {
        const wav = join(folder, "speech.wav");
        const raw = join(folder, "speech.raw");
        const run = (program, args) => {
            const done = spawnSync(program, args, { stdio: ["ignore", "ignore", "pipe"] });
            if (done.status !== 0) throw new Error(`${program} failed: ${done.stderr}`);
        };
        run("espeak-ng", ["-v", "en-us", "-s", "150", "-w", wav, text]);
        run("sox", ["-D", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw, "pad", "0.3", "0.3"]);
        return readFileSync(raw);
    } finally {
        rmSync(folder, { recursive: true, force: true });
    }
}
