// Dictations in the real application that the history cannot keep, and one whose microphone goes away:
// the recordings folder on a small tmpfs that is full, a read-only history.db, and the sound server
// gone while it records. The text always reaches the front application; the user is told
// once, in the main window and on the overlay; what can be kept is kept.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { EntryClient, makeDataFolder, RealApp, SENTENCE, sleep, TINY_FILE, TINY_ID, until, wordErrors } from "./app_harness.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";
import { activate, freeTheShortcut, keyDown, keyUp, waitForWindow } from "./x11.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const canMount = process.getuid?.() === 0 && spawnSync("mount", ["--version"]).status === 0;
const missing =
    (!existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)") ||
    (!canMount && "mounting a small tmpfs needs root");
const SHORTCUT = "alt+space";

let app;
let pulse;
let client;
let failed = false;
const mounted = [];

function run(program, args) {
    const done = spawnSync(program, args, { encoding: "utf8" });
    if (done.status !== 0) throw new Error(`${program} ${args.join(" ")}: ${done.stderr}`);
}
function mountOver(target, ...options) {
    run("mount", [...options, target]);
    mounted.push(target);
}
function unmount(target) {
    run("umount", [target]);
    mounted.splice(mounted.indexOf(target), 1);
}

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
            // A tap starts and a tap stops: a text that arrives while no key is held reaches the entry.
            shortcut_activation: "toggle",
            audio_feedback: false,
            overlay_style: "minimal",
        },
    });
    await freeTheShortcut();
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start();
    await app.waitForLog("Shortcuts initialized successfully", 60000);
    client = new EntryClient();
    activate(await waitForWindow("text entry client"));
    await until(() => client.has("focus"), 20000, "the client's entry has the keyboard focus");
    await watchOverlayNotices();
});

after(async () => {
    client?.stop();
    for (const target of [...mounted].reverse()) spawnSync("umount", ["-l", target]);
    try {
        await app?.stop(failed);
    } finally {
        await pulse?.stop();
    }
});

const step = (body) => async () => {
    try {
        await body();
    } catch (fault) {
        failed = true;
        throw fault;
    }
};

// The main window's notices with `text`.
const toasts = (text) =>
    app.session.script(`return [...document.querySelectorAll("[data-sonner-toast]")].filter((t) => t.textContent.includes(arguments[0])).length;`, text);

// Runs `script` in the overlay's page when the driver reaches it (null when it cannot).
async function inOverlay(script) {
    const handles = await app.session.windows().catch(() => []);
    let main;
    let answer = null;
    for (const handle of handles) {
        await app.session.switchTo(handle);
        const page = await app.session.script("return location.pathname;").catch(() => "");
        if (!page.includes("overlay")) main ??= handle;
        else answer = await app.session.script(script);
    }
    if (main) await app.session.switchTo(main);
    return answer;
}

// Every notice the overlay shows is noted inside its page as it appears, so that none is missed
// while a busy machine switches between the driver's windows.
const watchOverlayNotices = () =>
    inOverlay(`if (!window.__notices) {
                   window.__notices = [];
                   let shown = "";
                   setInterval(() => {
                       const text = document.querySelector('[data-testid="overlay-notice"]')?.textContent ?? "";
                       if (text && text !== shown) window.__notices.push(text);
                       shown = text;
                   }, 20);
               }
               return true;`);
const takeOverlayNotices = () => inOverlay("const seen = window.__notices.splice(0); return seen;");

function tap() {
    keyDown(SHORTCUT);
    keyUp(SHORTCUT);
}

// Starts a recording with a tap, speaks the sentence and waits for its text in the client. The
// recording ends with a second tap, or, given `instead`, by what that does while it records. Answers
// the text and the notices the overlay showed meanwhile (null when its page cannot be reached).
async function dictate({ instead } = {}) {
    await takeOverlayNotices();
    await client.clear();
    const accepted = app.count("Recording request accepted");
    const ready = app.count("recording is ready");
    tap();
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000, ready);
    pulse.say(speechPcm(SENTENCE));
    await pulse.drained();
    if (instead) await instead();
    else {
        await sleep(1000);
        tap();
    }
    const typed = await until(async () => (await client.text()).trim(), 300000, "the client receives text");
    await sleep(1000);
    return { typed, overlay: await takeOverlayNotices() };
}

describe("dictations the history cannot keep", { skip: missing, timeout: 900000 }, () => {
    it("keeps the entry without its audio when the recordings folder is full, and says so once", step(async () => {
        const recordings = join(app.dataDir, "recordings");
        mountOver(recordings, "-t", "tmpfs", "-o", "size=64k", "tmpfs");
        // Fill it: the next recording finds no room.
        spawnSync("dd", ["if=/dev/zero", `of=${join(recordings, "filler")}`, "bs=4k"]);
        const notice = "The recording could not be saved.";
        const first = await dictate();
        assert.ok(wordErrors(SENTENCE, first.typed) <= 2, `the text is delivered (${first.typed})`);
        const entries = await until(async () => {
            const list = await app.historyEntries();
            return list.length === 1 && list;
        }, 60000, "the entry is kept");
        assert.equal(entries[0].file_name, "", "the entry has no recording");
        assert.equal(wordErrors(SENTENCE, entries[0].transcription_text), wordErrors(SENTENCE, first.typed));
        await app.session.waitFor(`return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes(arguments[0]));`, 20000, notice);
        assert.ok(app.log().includes("Failed to save WAV file"), "the log says why");
        if (first.overlay !== null) assert.deepEqual(first.overlay, ["Not saved in history"], "the overlay shows the notice");

        const second = await dictate();
        assert.ok(wordErrors(SENTENCE, second.typed) <= 2, `the text is delivered again (${second.typed})`);
        if (second.overlay !== null) assert.deepEqual(second.overlay, [], "the overlay shows no second notice");
        await until(async () => (await app.historyEntries()).length === 2, 60000, "the second entry is kept");
        await sleep(2000);
        assert.equal(await toasts(notice), 1, "the notice is shown once");
        assert.deepEqual(readdirSync(recordings), ["filler"], "no partial recording is left behind");
        unmount(recordings);
    }));

    it("delivers the text and says so when history.db is read-only", step(async () => {
        const database = join(app.dataDir, "history.db");
        mountOver(database, "--bind", database);
        run("mount", ["-o", "remount,bind,ro", database]);
        const before = (await app.historyEntries()).length;
        const wavs = () => readdirSync(join(app.dataDir, "recordings")).filter((name) => name.endsWith(".wav"));
        const wavsBefore = wavs();
        const { typed } = await dictate();
        assert.ok(wordErrors(SENTENCE, typed) <= 2, `the text is delivered (${typed})`);
        await app.session.waitFor(
            `return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes(arguments[0]));`,
            20000,
            "The dictation could not be saved in the history.",
        );
        assert.ok(app.log().includes("readonly database"), "the log says why");
        assert.equal((await app.historyEntries()).length, before, "no entry could be kept");
        assert.deepEqual(wavs(), wavsBefore, "the recording of an entry that could not be kept is removed");
        unmount(database);
    }));
});

describe("a microphone lost while recording", { skip: missing, timeout: 900000 }, () => {
    it("ends the recording at once with a notice and transcribes what was captured", step(async () => {
        const lost = app.count("; ending the recording: ");
        // The speech is in the pipe; the sound server goes while the recording runs, and no second tap
        // comes: the recording ends by itself and its text arrives.
        const { typed, overlay } = await dictate({
            instead: async () => {
                await sleep(700);
                await pulse.stop();
                pulse = null;
            },
        });
        assert.equal(app.count("; ending the recording: "), lost + 1);
        const spoken = new Set(SENTENCE.toLowerCase().match(/\p{L}+/gu));
        const heard = (typed.toLowerCase().match(/\p{L}+/gu) ?? []).filter((w) => spoken.has(w));
        assert.ok(heard.length >= 2, `words of the speech before the loss (${typed})`);
        await app.session.waitFor(
            `return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes(arguments[0]));`,
            20000,
            "The microphone was lost.",
        );
        if (overlay !== null) assert.deepEqual(overlay, ["Microphone lost"], "the overlay shows the notice");
    }));
});
