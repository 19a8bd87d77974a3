// Sound for the real application's dictations: a private PulseAudio server whose default source is a
// pipe fed in real time (silence unless speech is queued), a null sink whose monitor hears what the
// application plays, and espeak-ng speech as 16 kHz mono s16le.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { closeSync, constants, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync } from "node:fs";
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";
import { tmpdir } from "node:os";
import { join } from "node:path";

const RATE = 16000;
const BYTES_PER_MS = (RATE * 2) / 1000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Speech of `text` by espeak-ng; `volume` scales it (1 is espeak-ng's own level), padded with 0.3 s of
// silence on both sides.
export function speechPcm(text, { volume = 1 } = {}) {
    const folder = mkdtempSync(join(tmpdir(), "speech-"));
    try {
        const wav = join(folder, "speech.wav");
        const raw = join(folder, "speech.raw");
        execFileSync("espeak-ng", ["-v", "en-us", "-s", "150", "-w", wav, text]);
        execFileSync("sox", ["-D", wav, "-r", String(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw,
            "vol", String(volume), "pad", "0.3", "0.3"]);
        return readFileSync(raw);
    } finally {
        rmSync(folder, { recursive: true, force: true });
    }
}

// Root mean square of s16le samples, 0..1.
export function rms(pcm) {
    const samples = Math.floor(pcm.length / 2);
    if (samples === 0) return 0;
    let sum = 0;
    for (let i = 0; i < samples; i++) {
        const v = pcm.readInt16LE(i * 2) / 32768;
        sum += v * v;
    }
    return Math.sqrt(sum / samples);
}

// The feeder runs on a thread of its own, so the test's own blocking work (pictures, child processes)
// never leaves a gap in the speech. Bytes go out by the wall clock, so the source delivers speech at the
// pace it was spoken; silence that finds the pipe full (nobody records) is dropped, speech waits for
// room. The source reads greedily, so a recording starts with the silence left in the pipe and hears
// the speech on time. `queued` counts the speech bytes not yet in the pipe.
function feed({ fifo, queued: shared }) {
    const queued = new Int32Array(shared);
    // Non-blocking: an idle source stops reading, and a full pipe must not stall the feeder.
    const pipe = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
    const queue = [];
    let written = 0;
    const started = Date.now();
    const timer = setInterval(() => {
        const due = Math.floor((Date.now() - started) * BYTES_PER_MS) & ~1;
        while (written < due) {
            // At most one atomic pipe write (4096 bytes), so samples never split.
            const wanted = Math.min(due - written, 3200);
            const speech = queue.length > 0;
            const chunk = speech ? queue[0].subarray(0, wanted) : Buffer.alloc(wanted);
            let sent = 0;
            try {
                sent = writeSync(pipe, chunk);
            } catch (fault) {
                if (fault.code !== "EAGAIN") return;
            }
            if (speech) {
                queue[0] = queue[0].subarray(sent);
                if (queue[0].length === 0) queue.shift();
                Atomics.sub(queued, 0, sent);
            }
            if (speech && sent < chunk.length) {
                written = due;
                break;
            }
            written += speech ? sent : chunk.length;
        }
    }, 10);
    parentPort.on("message", (message) => {
        if (message === "stop") {
            clearInterval(timer);
            closeSync(pipe);
            parentPort.close();
            return;
        }
        queue.push(Buffer.from(message));
    });
}

if (!isMainThread && workerData?.role === "feeder") feed(workerData);

// Starts the server in the caller's XDG_RUNTIME_DIR (the display wrapper gives a private one), so the
// application's PulseAudio client finds it there without further settings.
export async function startPulse() {
    const runtime = process.env.XDG_RUNTIME_DIR;
    if (!runtime) throw new Error("XDG_RUNTIME_DIR is not set");
    const home = mkdtempSync(join(tmpdir(), "pulse-"));
    const fifo = join(runtime, "mic.fifo");
    const server = spawn(
        "pulseaudio",
        ["--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--log-level=error",
            "--load=module-native-protocol-unix auth-anonymous=1", "--load=module-null-sink sink_name=out",
            `--load=module-pipe-source source_name=mic file=${fifo} format=s16le rate=${RATE} channels=1`],
        { env: { ...process.env, HOME: home }, stdio: ["ignore", "inherit", "inherit"] },
    );
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
        if (existsSync(fifo) && spawnSync("pactl", ["info"]).status === 0) break;
        await sleep(100);
    }
    spawnSync("pactl", ["set-default-source", "mic"]);
    spawnSync("pactl", ["set-default-sink", "out"]);
    const queued = new Int32Array(new SharedArrayBuffer(4));
    const feeder = new Worker(new URL(import.meta.url), { workerData: { role: "feeder", fifo, queued: queued.buffer } });
    const speaking = () => Atomics.load(queued, 0) > 0;

    return {
        say: (pcm) => {
            Atomics.add(queued, 0, pcm.length);
            feeder.postMessage(pcm);
        },
        speaking,
        // Resolves once everything queued has gone into the pipe.
        drained: async (timeoutMs = 60000) => {
            const end = Date.now() + timeoutMs;
            while (speaking() && Date.now() < end) await sleep(20);
            return !speaking();
        },
        // Records what the application plays into the null sink until `stop` is called.
        listen: () => {
            const chunks = [];
            const recorder = spawn("parec", ["-d", "out.monitor", "--format=s16le", `--rate=${RATE}`, "--channels=1", "--latency-msec=20"], {
                stdio: ["ignore", "pipe", "inherit"],
            });
            recorder.stdout.on("data", (d) => chunks.push(d));
            return {
                stop: async () => {
                    recorder.kill();
                    await new Promise((resolve) => (recorder.exitCode !== null ? resolve() : recorder.once("exit", resolve)));
                    return Buffer.concat(chunks);
                },
            };
        },
        stop: async () => {
            feeder.postMessage("stop");
            await new Promise((resolve) => feeder.once("exit", resolve));
            server.kill();
            await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.once("exit", resolve)));
            rmSync(home, { recursive: true, force: true });
        },
    };
}
