// The shortcut editor in the real application window: a new transcribe binding recorded from xdotool's
// keys is stored, and holding it dictates espeak-ng speech from a private PulseAudio pipe source into
// a focused text-entry window, as the installed Moonshine tiny model hears it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { SENTENCE, wordErrors } from "./app_harness.mjs";
import { makeScratch, quitApp, startApp, waitUntil } from "./app_run.mjs";
import { speechPcm, startPulse } from "./desktop_audio.mjs";
import { startEntryClient, xdotool } from "./entry_client.mjs";
import { startDriver } from "./webdriver.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const TINY_FILE = "moonshine-tiny-Q8_0.gguf";
const TINY = `sonvera/moonshine-tiny-gguf/${TINY_FILE}`;
const missing = !existsSync(join(cache, TINY_FILE));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let driver;
let scratch;
let app;
let pulse;
let client;

// openbox binds Alt+Space and other chords itself; its configuration here has no key bindings at all.
function freeWindowManagerKeys() {
    const folder = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, ".config"), "openbox");
    mkdirSync(folder, { recursive: true });
    writeFileSync(
        join(folder, "rc.xml"),
        '<?xml version="1.0" encoding="UTF-8"?>\n<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard></keyboard></openbox_config>\n',
    );
    spawnSync("openbox", ["--reconfigure"], { stdio: "ignore", timeout: 10000 });
}

before(async () => {
    if (missing) return;
    scratch = makeScratch({
        onboarding_completed: true,
        show_whats_new_on_update: false,
        selected_model: TINY,
        spoken_languages: ["en"],
        log_level: "debug",
        audio_feedback: false,
    });
    copyFileSync(join(cache, TINY_FILE), join(scratch.data, "models", TINY_FILE));
    freeWindowManagerKeys();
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

    client = await startEntryClient();
    await client.focus();
    const pcm = speechPcm(SENTENCE);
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
