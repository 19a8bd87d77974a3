// Dictations in the real application on a private desktop (openbox, D-Bus, PulseAudio with a pipe
// source): the overlay's level meter follows loud and quiet speech while the shortcut is held, the text
// lands in the front application, and the history page lists the dictations, plays a recording through
// the player into the sound server, re-transcribes it, saves and deletes it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { EntryClient, makeDataFolder, RealApp, SENTENCE, sleep, TINY_FILE, TINY_ID, until, wordErrors } from "./app_harness.mjs";
import { rms, speechPcm, startPulse } from "./dictation_audio.mjs";
import { accentColumns, meterRecorder, overlayMeter, upperQuarterMean } from "./overlay_meter.mjs";
import { activate, freeTheShortcut, keyDown, keyUp, waitForWindow, windowPicture } from "./x11.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)";
// The overlay's live text comes with streaming transcription, which this build does not have yet: its
// check is switched on with SONVERA_CHECK_LIVE_TEXT=1.
const liveText = process.env.SONVERA_CHECK_LIVE_TEXT === "1";
const SHORTCUT = "alt+space";
const QUIET = "Please call me back after lunch.";

let app;
let pulse;
let client;
// Cases begun and not ended, a timed-out one among them: the application's log is printed then.
let unfinished = 0;
const pictures = process.env.SONVERA_SCREENSHOTS;

before(async () => {
    if (missing) return;
    const folder = makeDataFolder({
        cache,
        models: [TINY_FILE],
        settings: {
            onboarding_completed: true,
            show_whats_new_on_update: false,
            selected_model: TINY_ID,
            spoken_languages: ["en"],
            log_level: "debug",
            audio_feedback: false,
        },
    });
    await freeTheShortcut();
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start();
    await app.waitForLog("Shortcuts initialized successfully", 60000);
    // Finds the overlay's page among the driver's windows before any dictation.
    await overlayMeter(app.session);
    client = new EntryClient();
    const id = await waitForWindow("text entry client");
    activate(id);
    await until(() => client.has("focus"), 20000, "the client's entry has the keyboard focus");
});

// The sound server keeps this process alive: it stops even when the application's stop fails.
after(async () => {
    client?.stop();
    try {
        await app?.stop(unfinished > 0);
    } finally {
        await pulse?.stop();
    }
});

// Holds the shortcut around `pcm`; `during` runs while the key is held and is told when to stop.
async function dictate(pcm, during = async () => undefined) {
    const accepted = app.count("Recording request accepted");
    const ready = app.count("recording is ready");
    keyDown(SHORTCUT);
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000, ready);
    pulse.say(pcm);
    const held = { on: true };
    const seen = during(held);
    await pulse.drained();
    await sleep(1000);
    held.on = false;
    const result = await seen;
    keyUp(SHORTCUT);
    return result;
}

// Samples the meter while the key is held and keeps the sample whose bars stand highest.
async function tallestMeter(name, held) {
    const overlay = await waitForWindow("Recording");
    let best = { tallest: -1 };
    for (let i = 0; held.on; i++) {
        await sleep(200);
        const meter = await overlayMeter(app.session);
        const picture = windowPicture(overlay, join(app.scratch, `overlay-${name}-${i}.png`));
        const tallest = meter ? Math.max(...meter.heights) : Math.max(0, ...accentColumns(picture).bars);
        if (tallest > best.tallest) best = { tallest, meter, picture };
    }
    if (pictures) {
        mkdirSync(pictures, { recursive: true });
        spawnSync("cp", [best.picture, join(pictures, `overlay-${name}.png`)]);
    }
    return best;
}

// The history rows in page scripts: ROW(i) is the i-th entry's row, newest first.
const ROWS = `[...document.querySelectorAll('[data-testid="history-text"]')].map((p) => p.closest("li"))`;
const ROW = (i) => `${ROWS}[${i}]`;

const mark = async (body) => {
    unfinished++;
    await body();
    unfinished--;
};

describe("a dictation in the real window", { skip: missing, timeout: 800000 }, () => {
    let loud;
    let quiet;
    let typed;

    it("moves the overlay's meter with the speech and types the text into the front application", () =>
        mark(async () => {
            const recorder = await meterRecorder(app.session);
            await recorder?.take();
            loud = await dictate(speechPcm(SENTENCE, { volume: 1 }), (held) => tallestMeter("loud", held));
            const loudMeans = (await recorder?.take()) ?? [];
            typed = await until(async () => (await client.text()).trim(), 400000, "the client receives text");
            // Another utterance, or one that lost its start, is far from the sentence.
            assert.ok(wordErrors(SENTENCE, typed) <= 2, `the text is the sentence (${typed})`);

            await client.clear();
            await recorder?.take();
            quiet = await dictate(speechPcm(QUIET, { volume: 0.15 }), (held) => tallestMeter("quiet", held));
            const quietMeans = (await recorder?.take()) ?? [];
            await until(async () => (await app.historyEntries()).length === 2, 400000, "the second dictation is stored");

            console.log(`# meter: loud ${JSON.stringify(loud.meter ?? loud.tallest)}, quiet ${JSON.stringify(quiet.meter ?? quiet.tallest)}`);
            assert.ok(loud.tallest >= 3, "the overlay shows its meter while recording");
            assert.ok(loud.tallest >= 12, `loud speech raises the bars (${loud.tallest} px)`);
            if (recorder) {
                // Every update the page drew, not the few samples a busy machine takes.
                const [loudLevel, quietLevel] = [upperQuarterMean(loudMeans), upperQuarterMean(quietMeans)];
                console.log(`# meter updates: loud ${loudMeans.length}, upper quarter ${loudLevel.toFixed(2)} px; quiet ${quietMeans.length}, ${quietLevel.toFixed(2)} px`);
                assert.ok(quietMeans.length > 10 && loudMeans.length > 10, "the page redraws the meter while recording");
                assert.ok(quietLevel < loudLevel - 2, `quiet speech keeps them lower (${quietLevel.toFixed(2)} px against ${loudLevel.toFixed(2)} px)`);
            } else {
                assert.ok(quiet.tallest < loud.tallest - 3, `quiet speech keeps them lower (${quiet.tallest} px against ${loud.tallest} px)`);
            }
            if (loud.meter) assert.equal(loud.meter.state, "ready", "the microphone delivers: the meter is ready");
        }));

    it("shows the live text in the overlay while recording", { skip: !liveText && "live text is checked with SONVERA_CHECK_LIVE_TEXT=1" }, () =>
        mark(async () => {
            await client.clear();
            const shown = await dictate(speechPcm(SENTENCE), async (held) => {
                let text = "";
                while (held.on) {
                    text = (await overlayMeter(app.session))?.liveText || text;
                    await sleep(200);
                }
                return text;
            });
            const spoken = new Set(SENTENCE.toLowerCase().match(/\p{L}+/gu));
            const heard = (shown.toLowerCase().match(/\p{L}+/gu) ?? []).filter((w) => spoken.has(w));
            assert.ok(heard.length >= 2, `the overlay shows words of the speech while it plays (${shown})`);
        }));

    it("lists the dictations on the history page, newest first, and plays a recording through the player", () =>
        mark(async () => {
            const session = app.session;
            await session.script(`[...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === "History").click();`);
            const texts = await session.waitFor(
                `const t = [...document.querySelectorAll('[data-testid="history-text"]')].map((p) => p.textContent); return t.length >= 2 && t;`,
                30000,
            );
            const entries = await app.historyEntries();
            assert.deepEqual(texts, entries.map((e) => e.transcription_text), "the rows are the stored entries, newest first");
            assert.equal(wordErrors(typed, texts[1]), 0, "the older row holds the typed text");

            const listener = pulse.listen();
            await session.script(`${ROW(1)}.querySelector('button[aria-label="Play"]').click();`);
            const playing = await session.waitFor(
                `const a = ${ROW(1)}.querySelector("audio"); return a && !a.paused && a.currentTime > 0.3 && { duration: a.duration, src: a.src };`,
                20000,
            ).catch(async (fault) => {
                const state = await session.script(`const a = ${ROW(1)}.querySelector("audio"); return a && { src: a.src, error: a.error && a.error.message, paused: a.paused, ready: a.readyState, network: a.networkState };`);
                throw new Error(`the recording does not play: ${JSON.stringify(state)}\n${fault.message}`);
            });
            assert.match(playing.src, /^blob:/, "the recording plays from a blob of its bytes");
            const entryRms = rms(spawnSync("cat", [join(app.dataDir, "recordings", entries[1].file_name)]).stdout.subarray(44));
            const ended = `const row = ${ROW(1)}; const a = row.querySelector("audio");
                 const [elapsed, total] = [...row.querySelectorAll("span.tabular-nums")].map((s) => s.textContent);
                 return { ended: a.ended, elapsed, total, label: row.querySelector("button[aria-label]:not([title])")?.getAttribute("aria-label") };`;
            await session.waitFor(`return ${ROW(1)}.querySelector("audio").ended;`, 30000);
            // The end's position is drawn once the ended event is handled.
            const times = await session.waitFor(`const t = (() => { ${ended} })(); return t.elapsed === t.total && t;`, 2000).catch(async () => session.script(ended));
            const heard = await listener.stop();
            assert.equal(times.elapsed, times.total, "at the end the elapsed time equals the total");
            assert.notEqual(times.total, "0:00", "the total time is the recording's");
            assert.equal(times.label, "Play", "the button offers play again");
            assert.ok(rms(heard) > entryRms * 0.2, `the sound server heard the recording (rms ${rms(heard).toFixed(4)} against ${entryRms.toFixed(4)})`);
        }));

    it("re-transcribes, saves and deletes an entry", () =>
        mark(async () => {
            const session = app.session;
            const [newest, older] = await app.historyEntries();
            const row = ROW(1);
            const jobs = app.count("chunks in the background");
            await session.script(`${row}.querySelector('button[aria-label="Re-transcribe"]').click();`);
            await app.waitForLog("chunks in the background", 400000, jobs);
            await session.waitFor(
                `return ${row}.querySelector('button[aria-label="Re-transcribe"]') !== null && ${row}.querySelector('[data-testid="history-text"]').textContent.trim() !== "";`,
                30000,
            );
            const again = (await app.historyEntries()).find((e) => e.id === older.id);
            assert.ok(wordErrors(SENTENCE, again.transcription_text) <= 2, `the recording is heard again (${again.transcription_text})`);
            const shown = await session
                .waitFor(`return ${row}.querySelector('[data-testid="history-text"]').textContent === arguments[0];`, 10000, again.transcription_text)
                .catch(() => false);
            assert.ok(shown, "the row shows the new text");

            await session.script(`${row}.querySelector('button[aria-label="Save transcription"]').click();`);
            await session.waitFor(`return ${row}.querySelector('button[aria-label="Remove from saved"]') !== null;`);
            await until(async () => (await app.historyEntries()).find((e) => e.id === older.id)?.saved === true, 10000, "the core keeps it saved");

            const recording = join(app.dataDir, "recordings", newest.file_name);
            assert.ok(existsSync(recording));
            await session.script(`${ROW(0)}.querySelector('button[aria-label="Delete entry"]').click();`);
            await session.waitFor(`return document.querySelectorAll('[data-testid="history-text"]').length === 1;`);
            await until(async () => (await app.historyEntries()).length === 1, 10000, "the core forgets the entry");
            assert.equal((await app.historyEntries())[0].id, older.id, "the other entry stays");
            assert.ok(!existsSync(recording), "the deleted entry's recording is gone");
        }));
});
