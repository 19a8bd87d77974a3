// The real application driven from outside on a private desktop (openbox, D-Bus, PulseAudio with a pipe
// source): the user signals SIGUSR1 and SIGUSR2 are the application's own while the page's JavaScript
// collects its garbage, and a cancel during a long transcription stops the engine, so the next press
// records at once and dictates again.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { makeDataFolder, RealApp, SENTENCE, sleep, until, wordErrors } from "./app_harness.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
// The slowest trained model here, so that its decode of a long recording is still running at the cancel.
const MODEL_FILE = "whisper-base-F16.gguf";
const MODEL_ID = `sonvera/whisper-base-gguf/${MODEL_FILE}`;
const missing = !existsSync(join(cache, MODEL_FILE)) && "the trained models are not in the cache (scripts/setup)";
// SIGPWR on Linux: where the application moves WebKit's collector.
const COLLECTOR_SIGNAL = 30;

let app;
let pulse;
let pid;
let unfinished = 0;

before(async () => {
    if (missing) return;
    const folder = makeDataFolder({
        cache,
        models: [MODEL_FILE],
        settings: {
            onboarding_completed: true,
            show_whats_new_on_update: false,
            selected_model: MODEL_ID,
            spoken_languages: ["en"],
            log_level: "debug",
            audio_feedback: false,
            paste_method: "none",
        },
    });
    pulse = await startPulse();
    app = new RealApp(folder);
    const pidFile = join(folder.scratch, "app.pid");
    await app.start({ SONVERA_PID_FILE: pidFile });
    pid = Number(readFileSync(pidFile, "utf8"));
    await app.waitForLog("Signal handlers registered", 60000);
});

after(async () => {
    try {
        await app?.stop(unfinished > 0);
    } finally {
        await pulse?.stop();
    }
});

const mark = async (body) => {
    unfinished++;
    await body();
    unfinished--;
};

// Every process below `root`, with its command line and environment.
function descendants(root) {
    const children = new Map();
    for (const name of readdirSync("/proc")) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const parent = Number(readFileSync(`/proc/${name}/stat`, "utf8").split(") ")[1].split(" ")[1]);
            if (!children.has(parent)) children.set(parent, []);
            children.get(parent).push(Number(name));
        } catch {
            // gone meanwhile
        }
    }
    const found = [];
    const walk = (p) => {
        for (const child of children.get(p) ?? []) {
            try {
                const cmdline = readFileSync(`/proc/${child}/cmdline`, "utf8").replaceAll("\0", " ");
                const environ = readFileSync(`/proc/${child}/environ`, "utf8").split("\0");
                found.push({ pid: child, cmdline, environ });
            } catch {
                // gone meanwhile
            }
            walk(child);
        }
    };
    walk(root);
    return found;
}

// Sends `signal` and waits for the application to log that it took it.
async function signalApp(signal) {
    const seen = app.count(`Received ${signal}`);
    process.kill(pid, signal);
    await app.waitForLog(`Received ${signal}`, 10000, seen);
}

async function startRecording() {
    const accepted = app.count("Recording request accepted");
    const ready = app.count("recording is ready");
    await signalApp("SIGUSR2");
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000, ready);
}

// Bytes the transcription worker has read so far (its standard input carries every request's audio).
function workerBytesRead() {
    const worker = descendants(pid).find((p) => p.cmdline.includes("--transcribe-worker"));
    if (!worker) return undefined;
    try {
        return { pid: worker.pid, read: Number(/rchar:\s*(\d+)/.exec(readFileSync(`/proc/${worker.pid}/io`, "utf8"))[1]) };
    } catch {
        return undefined; // gone meanwhile
    }
}

// Waits until the worker has read at least `bytes` more than at `before`, which only a request with that
// much audio makes it read: from then on it decodes, for seconds on any machine with the long recording.
async function workerReadAudio(before, bytes) {
    let base = before;
    await until(() => {
        const now = workerBytesRead();
        if (now && now.pid !== base.pid) base = now; // a fresh worker: count from here
        return now && now.read - base.read >= bytes;
    }, 60000, "the worker reads the recording");
}

async function record(pcm) {
    await startRecording();
    pulse.say(pcm);
    await pulse.drained();
    await sleep(700);
    await signalApp("SIGUSR2");
}

describe("the application driven from outside", { skip: missing, timeout: 800000 }, () => {
    it("keeps WebKit's collector off the user signals while the page calls commands in a loop", () =>
        mark(async () => {
            const web = descendants(pid).filter((p) => p.cmdline.includes("WebKitWebProcess"));
            assert.ok(web.length > 0, "the window runs in a web process");
            // The collector is moved in the application's own process; a variable for it would make every
            // web process complain about an option it does not know.
            for (const p of web) assert.ok(!p.environ.some((v) => v.startsWith("JSC_SIGNAL_FOR_GC=")), `web process ${p.pid} has no collector variable`);
            const caught = BigInt(`0x${/SigCgt:\s*([0-9a-f]+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]}`);
            assert.ok((caught >> BigInt(COLLECTOR_SIGNAL - 1)) & 1n, "the application's collector waits for its own signal");

            // Commands answer JavaScript objects, which the page and the core's script engine collect.
            const calls = await app.session.scriptAsync(
                `const done = arguments[arguments.length - 1];
                 (async () => {
                     let calls = 0;
                     const end = Date.now() + 20000;
                     while (Date.now() < end) {
                         await window.__SONVERA_IPC__.invoke("get_app_settings", {});
                         new Array(20000).fill(0).map((_, i) => ({ i, s: String(i) }));
                         calls++;
                     }
                     return calls;
                 })().then(done, (e) => done(String(e)));`,
            );
            assert.ok(Number(calls) > 10, `the page kept calling (${calls})`);
            assert.equal(app.count("Received SIGUSR1"), 0, "no post-processing press came from the collector");
            assert.equal(app.count("Recording request accepted"), 0, "no recording started by itself");

            // The signals themselves still press the bindings.
            await startRecording();
            const answer = await app.invoke("cancel_operation");
            assert.ok(!answer.error, answer.error);
            await app.waitForLog("Operation cancellation completed", 10000);
        }));

    it("stops the engine when a long transcription is cancelled, and the next press records at once", () =>
        mark(async () => {
            const long = Buffer.concat(Array.from({ length: 4 }, () => speechPcm(`${SENTENCE} ${SENTENCE} ${SENTENCE}`)));
            const runs = app.count("Audio vector length");
            const cancels = app.count("Operation cancellation completed");
            const stops = app.count("Cancelling the transcription by stopping its worker (pid ");
            // Counted from before the recording: the request can reach the worker before the log line
            // that announces it is read here.
            const before = workerBytesRead();
            assert.ok(before, "the worker runs");
            await record(long);
            await app.waitForLog("Audio vector length", 60000, runs);
            // The cancel goes once the worker holds the audio, so it lands while the decode runs.
            await workerReadAudio(before, 5 * 16000 * 4);
            const answer = await app.invoke("cancel_operation");
            assert.ok(!answer.error, answer.error);
            await app.waitForLog("Operation cancellation completed", 10000, cancels);
            await app.waitForLog("Cancelling the transcription by stopping its worker (pid ", 10000, stops);

            await record(speechPcm(SENTENCE));
            const entry = await until(
                async () => (await app.historyEntries()).find((e) => wordErrors(SENTENCE, e.transcription_text) <= 2),
                400000,
                "the next dictation is transcribed",
            );
            assert.ok(entry, "the engine works again after the cancel");
            const cancelled = (await app.historyEntries()).filter((e) => e.transcription_text.split(" ").length > 20);
            assert.equal(cancelled.length, 0, "the cancelled recording left no transcript");
        }));
});
