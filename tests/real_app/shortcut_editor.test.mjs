// The shortcut editor in the real application window: a new transcribe binding recorded from xdotool's
// keys is stored, and holding it dictates espeak-ng speech from a private PulseAudio pipe source into
// a focused text-entry window, as the installed Moonshine tiny model hears it.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { EntryClient, SENTENCE, sleep, TINY_FILE, TINY_ID, wordErrors } from "./app_harness.mjs";
import { makeScratch, quitApp, startApp, waitUntil } from "./app_run.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";
import { startDriver } from "./webdriver.mjs";
import { activate, freeTheShortcut, waitForWindow, xdotool } from "./x11.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE));

let driver;
let scratch;
let app;
let pulse;
let client;

before(async () => {
    if (missing) return;
    scratch = makeScratch({
        onboarding_completed: true,
        show_whats_new_on_update: false,
        selected_model: TINY_ID,
        spoken_languages: ["en"],
        log_level: "debug",
        audio_feedback: false,
    });
    copyFileSync(join(cache, TINY_FILE), join(scratch.data, "models", TINY_FILE));
    await freeTheShortcut();
    pulse = await startPulse();
    driver = await startDriver();
});

after(async () => {
    await client?.stop();
    if (app) await quitApp(app).catch(() => undefined);
    await driver?.stop();
    await pulse?.stop();
    if (process.exitCode) console.error(scratch?.logTail());
    scratch?.remove();
});

const coreLog = () => {
    const file = join(scratch.data, "logs", "sonvera.log");
    return existsSync(file) ? readFileSync(file, "utf8") : "";
};

it("records a binding from xdotool keys and dictates with it", { skip: missing && "the trained models are not in the cache (scripts/setup)", timeout: 560000 }, async () => {
    app = await startApp(driver, scratch);
    await waitUntil(() => coreLog().includes("Shortcuts initialized successfully"), 30000, "the shortcuts are registered");
    const editor = `[...document.querySelectorAll("[aria-label]")].filter((e) => e.getAttribute("aria-label") === "Transcribe Shortcut")`;
    await app.session.waitFor(`return ${editor}[0]?.tagName === "BUTTON";`);
    assert.equal(await app.session.script(`return ${editor}[0].textContent.trim();`), "Alt + Space");

    // The key library records while the window shows the capture box.
    await app.session.click(await app.session.element(`return ${editor}[0];`));
    await app.session.waitFor(`return ${editor}[0]?.getAttribute("role") === "status" && ${editor}[0].textContent.trim() === "Press keys...";`);
    // The held modifiers show while the keys are down; the key's release ends the recording.
    xdotool("keydown", "--delay", "80", "ctrl+alt");
    await app.session.waitFor(`return ${editor}[0]?.textContent.trim() === "Left Ctrl + Left Alt";`);
    xdotool("key", "r");
    xdotool("keyup", "--delay", "80", "alt+ctrl");
    await app.session.waitFor(`return ${editor}[0]?.tagName === "BUTTON" && ${editor}[0].textContent.trim() === "Left Ctrl + Left Alt + R";`);
    await waitUntil(() => scratch.stored().bindings?.transcribe?.current_binding === "ctrl_left+option_left+r", 10000, "the binding is saved");

    client = new EntryClient();
    activate(await waitForWindow("text entry client"));
    await waitUntil(() => client.has("focus"), 20000, "the entry client has the keyboard focus");
    const pcm = speechPcm(SENTENCE);
    // The keys typed in the editor came before the binding was registered: they start nothing.
    assert.ok(!coreLog().includes("TranscribeAction::start called"), "the editor's keys started a dictation");
    xdotool("keydown", "ctrl+alt+r");
    await waitUntil(() => coreLog().includes("Recording request accepted"), 10000, "the new binding starts a recording");
    await waitUntil(() => coreLog().includes("recording is ready"), 5000, "the microphone records").catch(() => undefined);
    pulse.say(pcm);
    await waitUntil(() => !pulse.speaking(), 30000, "the speech has played");
    await sleep(400);
    xdotool("keyup", "ctrl+alt+r");

    // A loaded machine makes the tiny model slow; the wait is long, the check is not timed.
    await waitUntil(async () => (await client.text()).trim() !== "", 400000, "the entry receives text");
    const typed = await client.text();
    console.log(`typed: ${JSON.stringify(typed)}`);
    // What the entry got is the model's transcript of this dictation, as the history keeps it.
    const history = await app.session.invoke("get_history_entries", { cursor: null, limit: 10 });
    const entries = history.ok?.entries ?? [];
    assert.equal(entries.length, 1, JSON.stringify(history));
    assert.equal(typed.trim(), entries[0].transcription_text.trim());
    // A wrong or cut text is far from the sentence.
    assert.ok(wordErrors(SENTENCE, typed) <= 2, `the entry holds the sentence: ${JSON.stringify(typed)}`);
});
