// The settings pages in the real application window: a control changed on every page with a setting
// is in settings_store.json once the application has quit, and a new start shows it again.
import assert from "node:assert/strict";
import { after, before, it } from "node:test";
import { makeScratch, quitApp, startApp, waitUntil } from "./app_run.mjs";
import { startDriver } from "./webdriver.mjs";

const PROMPT = { name: "Meeting Notes", prompt: "Turn ${output} into short bullet points." };

let driver;
let scratch;
let app;

before(async () => {
    // No release note over the pages: this install was never updated.
    scratch = makeScratch({ onboarding_completed: true, show_whats_new_on_update: false, spoken_languages: ["en"] });
    driver = await startDriver();
});

after(async () => {
    if (app) await quitApp(app).catch(() => undefined);
    await driver?.stop();
    if (process.exitCode) console.error(scratch?.logTail());
    scratch?.remove();
});

// Page-side lookups; every click and every typed text goes through the automation session's real input.
const labelled = (label) =>
    app.session.element(`return [...document.querySelectorAll("[aria-label]")].find((e) => e.getAttribute("aria-label") === arguments[0]) ?? null;`, label);
const buttonNamed = (text) =>
    app.session.element(`return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0]) ?? null;`, text);
const shown = (label) =>
    app.session.script(`return [...document.querySelectorAll("[aria-label]")].find((e) => e.getAttribute("aria-label") === arguments[0])?.textContent.trim() ?? null;`, label);
const until = (source, ...args) => app.session.waitFor(source, 30000, ...args);

async function openSection(name, readyLabel) {
    await until(`return [...document.querySelectorAll("nav button")].some((b) => b.textContent.trim() === arguments[0]);`, name);
    await app.session.click(await app.session.element(`return [...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === arguments[0]);`, name));
    await until(`return [...document.querySelectorAll("[aria-label]")].some((e) => e.getAttribute("aria-label") === arguments[0]);`, readyLabel);
}

async function pick(dropdown, option) {
    await app.session.click(await labelled(dropdown));
    const choice = await app.session.element(
        `return [...document.querySelectorAll('[role="option"]')].find((o) => o.childNodes[0]?.textContent.trim() === arguments[0]) ?? null;`,
        option,
    );
    await app.session.click(choice);
    await until(`return [...document.querySelectorAll("[aria-label]")].find((e) => e.getAttribute("aria-label") === arguments[0])?.textContent.trim().startsWith(arguments[1]);`, dropdown, option);
}

// The switch's input is visually hidden; its label is what a pointer presses.
async function switchOn(label) {
    const track = await app.session.element(
        `return [...document.querySelectorAll('input[role="switch"]')].find((e) => e.getAttribute("aria-label") === arguments[0])?.closest("label") ?? null;`,
        label,
    );
    await app.session.click(track);
    await until(`return [...document.querySelectorAll('input[role="switch"]')].find((e) => e.getAttribute("aria-label") === arguments[0])?.checked === true;`, label);
}
const switchedOn = (label) =>
    app.session.script(`return [...document.querySelectorAll('input[role="switch"]')].find((e) => e.getAttribute("aria-label") === arguments[0])?.checked ?? null;`, label);

it("keeps a setting changed on each page across a restart", { timeout: 240000 }, async () => {
    app = await startApp(driver, scratch);

    // General: how the shortcut starts and stops recording.
    await until(`return !!document.querySelector('[aria-label="Shortcut Behavior"]');`);
    assert.equal((await shown("Shortcut Behavior")).startsWith("Auto"), true);
    await pick("Shortcut Behavior", "Toggle");

    // Advanced: the overlay, and the experimental switches that bring the Post Process page.
    await openSection("Advanced", "Overlay");
    await pick("Overlay", "Minimal");
    await switchOn("Experimental Features");
    await switchOn("Post Processing");

    // Post Process: a new prompt, typed into the form.
    await openSection("Post Process", "Selected Prompt");
    await app.session.click(await buttonNamed("Create New Prompt"));
    await app.session.type(await app.session.element(`return document.querySelector('input[placeholder="Enter prompt name"]');`), PROMPT.name);
    await app.session.type(await app.session.element(`return document.querySelector("textarea");`), PROMPT.prompt);
    await app.session.click(await buttonNamed("Create Prompt"));
    await until(`return document.querySelector('[aria-label="Selected Prompt"]')?.textContent.trim() === arguments[0];`, PROMPT.name);

    // Debug: the page comes with Control+Shift+D.
    await app.session.chord("\uE009", "\uE008", "d");
    await openSection("Debug", "Sound Theme");
    await pick("Sound Theme", "Pop");

    // About: the theme.
    await openSection("About", "Application Theme");
    await pick("Application Theme", "Dark");
    await until(`return document.documentElement.dataset.theme === "dark";`);

    await waitUntil(() => scratch.stored().theme === "dark", 10000, "the last change is saved");
    await quitApp(app);
    app = null;

    const stored = scratch.stored();
    assert.equal(stored.shortcut_activation, "toggle");
    assert.equal(stored.overlay_style, "minimal");
    assert.equal(stored.experimental_enabled, true);
    assert.equal(stored.post_process_enabled, true);
    const prompt = stored.post_process_prompts.find((p) => p.name === PROMPT.name);
    assert.deepEqual({ name: prompt?.name, prompt: prompt?.prompt }, PROMPT);
    assert.equal(stored.post_process_selected_prompt_id, prompt.id);
    assert.equal(stored.debug_mode, true);
    assert.equal(stored.sound_theme, "pop");
    assert.equal(stored.theme, "dark");

    app = await startApp(driver, scratch);
    await until(`return !!document.querySelector('[aria-label="Shortcut Behavior"]');`);
    assert.equal((await shown("Shortcut Behavior")).startsWith("Toggle"), true);
    await openSection("Advanced", "Overlay");
    assert.equal((await shown("Overlay")).startsWith("Minimal"), true);
    assert.equal(await switchedOn("Experimental Features"), true);
    assert.equal(await switchedOn("Post Processing"), true);
    await openSection("Post Process", "Selected Prompt");
    assert.equal(await shown("Selected Prompt"), PROMPT.name);
    assert.equal(await app.session.script(`return document.querySelector('input[placeholder="Enter prompt name"]')?.value;`), PROMPT.name);
    await openSection("Debug", "Sound Theme");
    assert.equal((await shown("Sound Theme")).startsWith("Pop"), true);
    await openSection("About", "Application Theme");
    assert.equal((await shown("Application Theme")).startsWith("Dark"), true);
    assert.equal(await app.session.script(`return document.documentElement.dataset.theme;`), "dark");
    await quitApp(app);
    app = null;
});

it("starts in the interface language chosen before the restart", { timeout: 240000 }, async () => {
    app = await startApp(driver, scratch);
    await openSection("About", "Application Language");
    await app.session.click(await labelled("Application Language"));
    await app.session.click(
        await app.session.element(`return [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.trim() === "Deutsch (German)") ?? null;`),
    );
    await until(`return [...document.querySelectorAll("nav button")].some((b) => b.textContent.trim() === "Allgemein");`);
    await waitUntil(() => scratch.stored().app_language === "de", 10000, "the language is saved");
    await quitApp(app);
    app = null;
    assert.equal(scratch.stored().app_language, "de");

    app = await startApp(driver, scratch);
    await openSection("Über", "Sprache der App");
    assert.equal(await shown("Sprache der App"), "Deutsch (German)");
});
