// The onboarding in the real application window on a fresh data folder that holds only the trained
// Moonshine tiny: the languages, the model step (the permissions step is left out, both being granted on
// Linux), the demonstration, and a practice dictation with the real shortcut whose text lands in the note;
// finishing writes launch at login, completes the onboarding and shows the pages. A catalog download,
// which builds the model from its maker's checkpoint, is catalog_download.test.mjs.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { makeDataFolder, RealApp, SENTENCE, sleep, TINY_FILE, TINY_ID, until, wordErrors } from "./app_harness.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";
import { activate, freeTheShortcut, keyDown, keyUp, waitForWindow } from "./x11.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)";
const SHORTCUT = "alt+space";
const pictures = process.env.SONVERA_SCREENSHOTS;

let app;
let pulse;
// The application's log is printed unless the scenario ran to its end (a timeout fails it too).
let finished = false;

before(async () => {
    if (missing) return;
    // No settings; the trained model the practice needs, as a finished download leaves it.
    const folder = makeDataFolder({ cache, models: [TINY_FILE] });
    await freeTheShortcut();
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start();
});

// The sound server keeps this process alive: it stops even when the application's stop fails.
after(async () => {
    try {
        await app?.stop(!finished);
    } finally {
        await pulse?.stop();
    }
});

const clickButton = (session, name) =>
    session.waitFor(
        `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(name)} && !b.disabled);
         if (!b) return false; b.click(); return true;`,
        60000,
    );
const heading = (session, text, timeoutMs = 30000) =>
    session.waitFor(`return [...document.querySelectorAll("h1, h2")].some((h) => h.textContent.includes(${JSON.stringify(text)}));`, timeoutMs);
const speech = (session) => session.script(`return document.querySelector('[data-testid="guide-speech"]')?.textContent ?? "";`);

// The page as the view renders it now (an X picture of the window may lag behind).
async function picture(name) {
    if (!pictures) return;
    mkdirSync(pictures, { recursive: true });
    writeFileSync(join(pictures, `onboarding-${name}.png`), Buffer.from(await app.session.screenshot(), "base64"));
}
let mainWindow;

it("runs from a fresh data folder to a practice dictation and finishes in order", { skip: missing, timeout: 700000 }, async () => {
    const session = app.session;
    await heading(session, "Speak instead of typing, in any app", 60000);
    mainWindow = await waitForWindow("Sonvera");
    const marks = await session.script(`return document.querySelectorAll("[data-mark]").length;`);
    assert.equal(marks, 5, "both permissions are granted on Linux: the permissions step is left out");
    await clickButton(session, "Continue");

    // The model step: Moonshine Tiny from the full list, already on this computer.
    await session.waitFor(`return document.querySelector('[data-card="large"]') !== null;`, 60000);
    await session.waitFor(
        `const b = [...document.querySelectorAll("button")].find((b) => /^Show all \\d+ models$/.test(b.textContent.trim())); if (!b) return false; b.click(); return true;`,
    );
    await session.waitFor(`const r = document.querySelector('[data-row-id="moonshine-tiny"]'); if (!r) return false; r.click(); return true;`);
    const primary = await session.waitFor(
        `const b = document.querySelector("button.onboarding-primary"); return b && b.textContent.trim();`,
    );
    assert.equal(primary, "Continue", "a model on disk needs no download");
    await session.script(`document.querySelector("button.onboarding-primary").click();`);

    await heading(session, "Talk in any app, with one shortcut");
    await until(() => app.settings().selected_model === TINY_ID, 30000, "the chosen model is selected");
    await picture("demo");
    await clickButton(session, "Try it yourself");

    // The practice: a real dictation with the shortcut into the note.
    await heading(session, "Give it a try!");
    await session.waitFor(`return document.activeElement?.getAttribute("aria-label") === "Note";`, 10000);
    activate(mainWindow);
    await app.waitForLog("Shortcuts initialized successfully", 30000);
    await session.waitFor(`return document.querySelector('[data-testid="guide-speech"]')?.textContent.includes("and talk.");`);
    const accepted = app.count("Recording request accepted");
    keyDown(SHORTCUT);
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000);
    pulse.say(speechPcm(SENTENCE));
    await session.waitFor(`return document.querySelector('[data-testid="guide-speech"]')?.textContent.includes("Let go of");`, 5000);
    await pulse.drained();
    await sleep(400);
    keyUp(SHORTCUT);
    const note = await session.waitFor(`const v = document.querySelector('textarea[aria-label="Note"]')?.value.trim(); return v || false;`, 400000);
    assert.ok(wordErrors(SENTENCE, note) <= 2, `the note holds the sentence (${note})`);
    const cheer = await session.waitFor(`return document.querySelector('[data-testid="guide-speech"]')?.textContent.includes("High five! That's holding.") && true;`, 10000);
    assert.ok(cheer, `the guide counts the hold (${await speech(session)})`);
    await picture("practice");

    // One lesson done: "Finish" gives the high five and the final screen.
    await clickButton(session, "Finish");
    await heading(session, "You're all set", 10000);
    const panel = await session.waitFor(`return document.querySelector('[data-testid="ready-panel"]')?.textContent;`, 10000);
    assert.match(panel, /Ready/, "the panel reports the model ready");
    assert.match(panel, /Moonshine Tiny/, "and names it");
    await picture("done");
    await clickButton(session, "Done");
    await session.waitFor(`return [...document.querySelectorAll("nav button")].some((b) => b.textContent.trim() === "History");`, 30000);

    const settings = app.settings();
    assert.equal(settings.onboarding_completed, true);
    assert.equal(settings.autostart_enabled, true, "the switch's default turns launch at login on");
    assert.equal(settings.shortcut_activation, "hold_or_toggle");
    assert.deepEqual(settings.spoken_languages, ["en"]);
    assert.equal(settings.selected_model, TINY_ID);
    const entry = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, ".config"), "autostart", "org.sonvera.Sonvera.desktop");
    assert.ok(existsSync(entry), "the autostart entry is written");
    assert.equal(await session.script(`return localStorage.getItem("tarvo.onboarding");`), null, "the progress is cleared");
    const entries = await app.historyEntries();
    assert.equal(entries.length, 1, "the practice dictation is in the history");
    assert.equal(wordErrors(entries[0].transcription_text, note), 0);
    finished = true;
});
