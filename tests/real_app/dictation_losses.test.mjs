// Dictations in the real application that the history cannot keep, and one whose microphone goes away:
// the recordings folder on a small tmpfs that is full, a read-only history.db, and the sound server
// gone while the shortcut is held. The text always reaches the front application; the user is told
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
            shortcut_activation: "push_to_talk",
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

// The overlay's notice text, read in its own page when the driver reaches it; null when it cannot.
async function overlayNotice() {
    const handles = await app.session.windows().catch(() => []);
    let main;
    let notice = null;
    for (const handle of handles) {
        await app.session.switchTo(handle);
        const page = await app.session.script("return location.pathname;").catch(() => "");
        if (!page.includes("overlay")) main ??= handle;
        else notice = await app.session.script(`return document.querySelector('[data-testid="overlay-notice"]')?.textContent ?? "";`);
    }
    if (main) await app.session.switchTo(main);
    return handles.length > 1 ? notice : null;
}

// Holds the shortcut around the sentence and waits for its text in the client; `whileHeld` runs after
// the speech was queued, with the key still down.
async function dictate({ whileHeld } = {}) {
    await client.clear();
    const accepted = app.count("Recording request accepted");
    const ready = app.count("recording is ready");
    keyDown(SHORTCUT);
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000, ready);
    pulse.say(speechPcm(SENTENCE));
    let during;
    if (whileHeld) during = await whileHeld();
    else {
        await pulse.drained();
        await sleep(1000);
    }
    keyUp(SHORTCUT);
    const typed = await until(async () => (await client.text()).trim(), 300000, "the client receives text");
    return { typed, during };
}

describe("dictations the history cannot keep", { skip: missing, timeout: 900000 }, () => {
    it("keeps the entry without its audio when the recordings folder is full, and says so once", step(async () => {
        const recordings = join(app.dataDir, "recordings");
        mountOver(recordings, "-t", "tmpfs", "-o", "size=64k", "tmpfs");
        // Fill it: the next recording finds no room.
        spawnSync("dd", ["if=/dev/zero", `of=${join(recordings, "filler")}`, "bs=4k"]);
        const notice = "The recording could not be saved.";
        let overlay = null;
        const first = await dictate();
        assert.ok(wordErrors(SENTENCE, first.typed) <= 2, `the text is delivered (${first.typed})`);
        overlay = await overlayNotice();
        const entries = await until(async () => {
            const list = await app.historyEntries();
            return list.length === 1 && list;
        }, 60000, "the entry is kept");
        assert.equal(entries[0].file_name, "", "the entry has no recording");
        assert.equal(wordErrors(SENTENCE, entries[0].transcription_text), wordErrors(SENTENCE, first.typed));
        await app.session.waitFor(`return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes(arguments[0]));`, 20000, notice);
        assert.ok(app.log().includes("Failed to save WAV file"), "the log says why");
        if (overlay !== null) assert.equal(overlay, "Not saved in history", "the overlay shows the notice");

        const second = await dictate();
        assert.ok(wordErrors(SENTENCE, second.typed) <= 2, `the text is delivered again (${second.typed})`);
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
        const lost = app.count("Microphone lost while recording");
        const { typed, during } = await dictate({
            whileHeld: async () => {
                await sleep(2500);
                await pulse.stop();
                pulse = null;
                // The key stays down: the text arrives all the same.
                const early = await until(async () => (await client.text()).trim(), 120000, "the text while the key is still held");
                return { early, overlay: await overlayNotice() };
            },
        });
        assert.equal(app.count("Microphone lost while recording"), lost + 1);
        assert.ok(during.early.length > 0 && typed.startsWith(during.early), `the captured speech is typed before the key is let go (${during.early})`);
        const spoken = new Set(SENTENCE.toLowerCase().match(/\p{L}+/gu));
        const heard = (typed.toLowerCase().match(/\p{L}+/gu) ?? []).filter((w) => spoken.has(w));
        assert.ok(heard.length >= 2, `words of the speech before the loss (${typed})`);
        await app.session.waitFor(
            `return [...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes(arguments[0]));`,
            20000,
            "The microphone was lost.",
        );
        if (during.overlay !== null) assert.equal(during.overlay, "Microphone lost", "the overlay shows the notice");
    }));
});
