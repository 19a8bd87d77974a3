// Sound without speech in the real application on a private desktop (openbox, D-Bus, PulseAudio with a
// pipe source), with every trained model that set-up installs: digital silence, pink and brown noise, a
// mains hum and key clicks held under the shortcut type nothing into the front application, and the same
// clips as file jobs queued from the history page store no transcript.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DICTATION_OUTCOME, EntryClient, makeDataFolder, RealApp, sleep, until } from "./app_harness.mjs";
import { startPulse } from "./dictation_audio.mjs";
import { activate, freeTheShortcut, keyDown, keyUp, waitForWindow } from "./x11.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const writer = process.env.SONVERA_NOISE_CLIP_WRITER ?? "";
const MODELS = ["moonshine-tiny", "moonshine-base", "whisper-base", "whisper-tiny.en"].map((name) => ({
    file: `${name}-Q8_0.gguf`,
    id: `sonvera/${name}-gguf/${name}-Q8_0.gguf`,
}));
const NOISES = ["silence", "pink", "brown", "hum", "clicks"];
const SECONDS = 3;
const SHORTCUT = "alt+space";
const missing =
    (!MODELS.every((m) => existsSync(join(cache, m.file))) && "the trained models are not in the cache (scripts/setup)") ||
    (!existsSync(writer) && "the noise clip writer is not built");

let app;
let pulse;
let client;
let unfinished = 0;
const clips = {};

before(async () => {
    if (missing) return;
    const folder = makeDataFolder({
        cache,
        models: MODELS.map((m) => m.file),
        settings: {
            onboarding_completed: true,
            show_whats_new_on_update: false,
            selected_model: MODELS[0].id,
            spoken_languages: ["en"],
            log_level: "debug",
            audio_feedback: false,
        },
    });
    for (const noise of NOISES) {
        const file = join(folder.scratch, `${noise}.wav`);
        execFileSync(writer, [noise, String(SECONDS), file]);
        clips[noise] = { file, pcm: readFileSync(file).subarray(44) };
    }
    await freeTheShortcut();
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start();
    await app.waitForLog("Shortcuts initialized successfully", 60000);
    await app.recordEvents(DICTATION_OUTCOME);
    client = new EntryClient();
    activate(await waitForWindow("text entry client"));
    await until(() => client.has("focus"), 20000, "the client's entry has the keyboard focus");
});

after(async () => {
    client?.stop();
    try {
        await app?.stop(unfinished > 0);
    } finally {
        await pulse?.stop();
    }
});

// The ends a dictation's processing can take, each one log line.
const DICTATION_ENDS = ["Transcription completed in ", "Recording produced no audio samples", "No samples retrieved", "Transcription failed: "];
const dictationsEnded = () => DICTATION_ENDS.reduce((sum, line) => sum + app.count(line), 0);
const JOB_ENDS = ["chunks in the background", "failed: Recording contains no speech"];
const jobsEnded = () => JOB_ENDS.reduce((sum, line) => sum + app.count(line), 0);

async function useModel(model) {
    const loads = app.count(`Loaded murmex-cpp model '${model.id}'`);
    const answer = await app.chooseModel(model.id);
    assert.ok(!answer.error, `the model is chosen (${answer.error})`);
    await app.waitForLog(`Loaded murmex-cpp model '${model.id}'`, 120000, loads);
}

// Holds the shortcut around the clip and waits until the dictation is processed and its outcome reported.
async function dictate(pcm) {
    const accepted = app.count("Recording request accepted");
    const ready = app.count("recording is ready");
    const ended = dictationsEnded();
    const outcomes = (await app.events(DICTATION_OUTCOME)).length;
    keyDown(SHORTCUT);
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000, ready);
    pulse.say(pcm);
    await pulse.drained();
    await sleep(500);
    keyUp(SHORTCUT);
    await until(() => dictationsEnded() > ended, 300000, "the dictation is processed");
    await until(async () => (await app.events(DICTATION_OUTCOME)).length > outcomes, 60000, "the dictation's outcome is reported");
}

const stored = async () => (await app.historyEntries()).filter((e) => e.transcription_text.trim() !== "");

describe("sound without speech in the real window", { skip: missing, timeout: 1800000 }, () => {
    for (const model of MODELS) {
        it(`types and stores nothing for silence and noise with ${model.file}`, async () => {
            unfinished++;
            await useModel(model);
            for (const noise of NOISES) {
                await client.clear();
                await dictate(clips[noise].pcm);
                assert.equal(await client.text(), "", `${noise}: nothing is typed`);
                assert.deepEqual(await stored(), [], `${noise}: no transcript is stored`);

                const ended = jobsEnded();
                const queued = await app.invoke("transcribe_file", { path: clips[noise].file });
                assert.ok(!queued.error, `${noise}: the file job is queued (${queued.error})`);
                await until(() => jobsEnded() > ended, 300000, `the file job on ${noise} ends`);
                const entry = (await app.historyEntries()).find((e) => e.id === queued.ok.id);
                assert.equal(entry?.transcription_text, "", `${noise}: the file job stores no transcript`);
            }
            unfinished--;
        });
    }
});
