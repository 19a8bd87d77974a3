// The onboarding and the model migration screens in Chromium against the fake core.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startHarness } from "./harness.mjs";

let harness;
before(async () => {
    harness = await startHarness();
});
after(async () => {
    await harness?.close();
});

const model = (id, name, extra = {}) => ({
    id,
    name,
    description: `${name} speech model`,
    filename: `${id}-Q8_0.gguf`,
    source: { HuggingFace: { repo_id: `sonvera/${id}-gguf`, revision: "0".repeat(40) } },
    size_mb: 480,
    is_downloaded: false,
    is_downloading: false,
    partial_size: 0,
    accuracy_score: 0,
    speed_score: 0,
    supports_translation: false,
    is_recommended: false,
    supported_languages: ["en"],
    supports_language_selection: false,
    is_custom: false,
    supports_streaming: false,
    supports_language_detection: false,
    download_unavailable: null,
    ...extra,
});

// The core offers every curated speech model of the built-in catalog.
const catalog = JSON.parse(readFileSync(fileURLToPath(new URL("../../../src/catalog/catalog.json", import.meta.url)), "utf8"));
const MODELS = catalog.models
    .filter((m) => m.curated && m.role === "asr")
    .map((m) => model(m.id, m.name, { supported_languages: m.languages, supports_streaming: m.capabilities.streaming }));

const fresh = (settings = {}, extra = {}) => ({
    settings: {
        theme: "system",
        app_language: "en",
        onboarding_completed: false,
        shortcut_activation: "hold",
        hold_threshold_ms: 300,
        bindings: { transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: "ctrl+space" } },
        ...settings,
    },
    models: structuredClone(MODELS),
    downloadSteps: 3,
    downloadStepMs: 40,
    ...extra,
});

async function openFlow(scenario, options = {}) {
    const opened = await harness.open("/", { scenario, ...options });
    await opened.page.addInitScript(() => {
        window.__TARVO_SYSTEM_LANGUAGES__ = { languages: ["en"], chinese_script: null };
    });
    return opened;
}
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__FAKE_CORE__.emit(e, p), [event, payload]);
const callNames = (page) => page.evaluate(() => window.__FAKE_CORE__.calls.map((c) => c.cmd));
const marks = (page) => page.locator("[data-mark]").count();

async function dictate(page, way, timing = { audio_seconds: 3, wait_seconds: 0.4 }) {
    await emit(page, "recording-state-event", { phase: "started" });
    if (way === "tap") await emit(page, "recording-state-event", { phase: "locked" });
    else await page.getByTestId("guide-speech").getByText("Let go of").waitFor();
    if (way === "tap") await page.getByTestId("guide-speech").getByText("again when you're done.").waitFor();
    await emit(page, "recording-state-event", { phase: "stopped" });
    await page.getByTestId("guide-speech").getByText("Watch the note.").waitFor();
    await page.getByRole("textbox", { name: "Note" }).fill("Hello there.");
    await emit(page, "transcription-complete-event", { outcome: "typed", ...timing });
}

describe("onboarding", () => {
    it("runs from the languages to a finished practice and completes in order", async () => {
        const { page, context, console: messages } = await openFlow(fresh());
        await page.getByRole("heading", { name: "Speak instead of typing, in any app" }).waitFor();
        assert.equal(await marks(page), 5, "both permissions granted: no permissions step");
        const names = await callNames(page);
        assert.ok(names.includes("initialize_input_simulator") && names.includes("initialize_shortcuts"));
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("change_shortcut_activation_setting").length === 1);

        await page.getByRole("button", { name: "Continue" }).click();
        const modelCard = page.locator('[data-card="large"]');
        await modelCard.waitFor();
        const download = page.getByRole("button", { name: /^Download / });
        await download.click();
        await page.getByRole("heading", { name: "Talk in any app, with one shortcut" }).waitFor();
        const tryIt = page.getByRole("button", { name: "Try it yourself" });
        await page.waitForFunction(() => !document.querySelector("button.onboarding-primary")?.disabled);
        await page.getByTestId("download-status").getByText("is ready").waitFor();
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("set_active_model").length === 1);
        await tryIt.click();

        await page.getByRole("heading", { name: "Give it a try!" }).waitFor();
        await page.getByTestId("guide-speech").getByText("and talk.").waitFor();
        await dictate(page, "hold");
        await page.getByText("High five! That's holding.").waitFor();
        await page.getByTestId("guide-speech").getByText("once, then talk.").waitFor({ timeout: 4000 });
        await dictate(page, "tap");
        await page.getByRole("heading", { name: "You're all set" }).waitFor();
        await page.getByTestId("ready-panel").waitFor();

        await page.getByRole("switch").click({ force: true });
        await page.getByRole("button", { name: "Done" }).click();
        await page.getByRole("button", { name: "History", exact: true }).waitFor();
        const calls = await page.evaluate(() => window.__FAKE_CORE__.calls);
        const order = calls.map((c) => c.cmd).filter((c) => c === "change_autostart_setting" || c === "complete_onboarding");
        assert.deepEqual(order, ["change_autostart_setting", "complete_onboarding"]);
        assert.deepEqual(calls.find((c) => c.cmd === "change_autostart_setting").args, { enabled: false });
        assert.deepEqual(calls.find((c) => c.cmd === "change_spoken_languages_setting").args, { languages: ["en"] });
        assert.equal(await page.evaluate(() => localStorage.getItem("tarvo.onboarding")), null);
        assert.deepEqual(messages.filter((m) => m.type === "error" || m.type === "pageerror"), []);
        await context.close();
    });

    it("resumes a stored step and keeps a bad field from spoiling the rest", async () => {
        const { page, context } = await harness.open("/", { scenario: fresh() });
        await page.evaluate(() =>
            localStorage.setItem("tarvo.onboarding", JSON.stringify({ step: "nowhere", languages: ["de"], atLogin: "yes" })),
        );
        await page.reload();
        await page.getByRole("heading", { name: "Speak instead of typing, in any app" }).waitFor();
        await page.getByRole("button", { name: /Remove.*German/ }).waitFor();
        await page.evaluate(() => localStorage.setItem("tarvo.onboarding", JSON.stringify({ step: "model", languages: ["en"] })));
        await page.reload();
        await page.locator('[data-card="large"]').waitFor();
        await context.close();
    });

    it("asks for the Chinese script and writes it with the languages", async () => {
        const { page, context, calls } = await openFlow(fresh());
        const search = page.getByRole("textbox");
        await search.fill("Cantonese");
        await page.keyboard.press("Enter");
        await page.getByRole("radiogroup", { name: "Chinese characters" }).waitFor();
        await page.getByRole("radio", { name: /Hong Kong/ }).click();
        await page.getByRole("button", { name: "Continue" }).click();
        await page.locator('[data-card="large"]').waitFor();
        assert.deepEqual(await calls("change_chinese_script_setting"), [{ script: "traditional_hk" }]);
        await context.close();
    });

    it("shows the permissions step when a permission is missing", async () => {
        const { page, context } = await openFlow(fresh({}, {}), {});
        await context.close();
        const opened = await openFlow({ ...fresh(), permissions: { accessibility: true, microphone: false } });
        await opened.page.getByRole("button", { name: "Continue" }).click();
        await opened.page.getByRole("heading", { name: "Two permissions, then you're set" }).waitFor();
        assert.equal(await marks(opened.page), 6);
        await opened.page.getByText("Allowed").waitFor();
        assert.equal(await opened.page.getByTestId("relaunch-line").isVisible(), true);
        assert.equal(await opened.page.getByRole("button", { name: "Continue" }).isDisabled(), true);
        await opened.context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders the welcome, model and final screens in ${colorScheme} (screenshots)`, async () => {
            const { page, context } = await openFlow(fresh({ spoken_languages: ["en", "de"] }), { colorScheme });
            await page.setViewportSize({ width: 960, height: 680 });
            const dir = process.env.SONVERA_SCREENSHOTS;
            const shot = async (name) => {
                if (!dir) return;
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `onboarding-${name}-${colorScheme}.png`) });
            };
            await page.getByRole("heading", { name: "Speak instead of typing, in any app" }).waitFor();
            const faces = await page.evaluate(() => document.fonts.load('15px "Tarvo CJK Subset"', "日本語한국어").then((f) => f.length));
            assert.ok(faces > 0, "the CJK subset face loads for native names");
            await shot("welcome");
            await page.getByRole("button", { name: "Continue" }).click();
            await page.locator('[data-card="large"]').waitFor();
            await shot("model");
            await page.getByRole("button", { name: /^Download / }).click();
            await page.getByRole("heading", { name: "Talk in any app, with one shortcut" }).waitFor();
            await page.waitForTimeout(2600);
            await shot("demo");
            await page.getByRole("button", { name: "Try it yourself" }).click();
            await page.getByRole("button", { name: "Skip" }).click();
            await page.getByTestId("ready-panel").waitFor();
            await shot("done");
            await context.close();
        });
    }
});

describe("model migration", () => {
    const migrating = (retiredModels, models = structuredClone(MODELS)) => ({
        settings: { theme: "system", app_language: "en", onboarding_completed: true, selected_model: "old-small", spoken_languages: ["en"] },
        models,
        retiredModels,
        downloadSteps: 3,
        downloadStepMs: 40,
    });
    const old = (id, repo) => ({ id, name: `${id} (ONNX)`, size_mb: 300, replacement_repo: `sonvera/${repo}-gguf` });

    it("downloads the replacement, selects it, removes the old files and shows the settings", async () => {
        const { page, context, calls } = await harness.open("/", { scenario: migrating([old("old-small", "whisper-small"), old("old-gone", "not-offered")]) });
        await page.getByRole("heading", { name: "Your models need an update" }).waitFor();
        assert.equal(await page.getByText("Replaces old-gone (ONNX)").count(), 0, "a model without replacement is not listed");
        assert.equal(await page.getByRole("checkbox").count(), 0);
        await page.getByRole("button", { name: "Download models (480 MB)" }).click();
        await page.getByRole("button", { name: "History", exact: true }).waitFor();
        assert.deepEqual(await calls("download_model"), [{ modelId: "whisper-small" }]);
        assert.deepEqual(await calls("set_active_model"), [{ modelId: "whisper-small" }]);
        assert.deepEqual(await calls("delete_retired_model"), [{ modelId: "old-small" }]);
        await context.close();
    });

    it("replaces only the ticked models and removes the unticked ones at the end", async () => {
        const models = structuredClone(MODELS).map((m) => (m.id === "whisper-small" ? { ...m, is_downloaded: true } : m));
        const { page, context, calls } = await harness.open("/", {
            scenario: migrating([old("old-small", "whisper-small"), old("old-medium", "whisper-medium")], models),
        });
        await page.getByRole("heading", { name: "Your models need an update" }).waitFor();
        const boxes = page.getByRole("checkbox");
        assert.equal(await boxes.count(), 2);
        assert.equal(await boxes.nth(1).getAttribute("aria-checked"), "false");
        await page.getByRole("button", { name: "Continue" }).click();
        await page.getByRole("button", { name: "History", exact: true }).waitFor();
        assert.deepEqual(await calls("download_model"), []);
        assert.deepEqual(await calls("delete_retired_model"), [{ modelId: "old-small" }, { modelId: "old-medium" }]);
        await context.close();
    });

    it("offers only another model when every pair is unticked", async () => {
        const { page, context } = await harness.open("/", {
            scenario: migrating([old("old-small", "whisper-small"), old("old-medium", "whisper-medium")]),
        });
        await page.getByRole("checkbox").first().click();
        await page.getByRole("button", { name: "Choose a different model" }).click();
        await page.locator('[data-card="large"]').waitFor();
        await context.close();
    });
});

describe("model step", () => {
    it("offers to download another model instead and opens the full list on a typed letter", async () => {
        const { page, context, calls } = await openFlow(fresh({}, {}), {});
        await page.evaluate(() => {
            window.__FAKE_CORE__.scenario.downloadSteps = 200;
        });
        await page.getByRole("button", { name: "Continue" }).click();
        await page.getByRole("button", { name: /^Download / }).click();
        await page.getByRole("heading", { name: "Talk in any app, with one shortcut" }).waitFor();
        await page.getByRole("button", { name: "Back" }).click();
        await page.keyboard.press("w");
        const search = page.getByRole("searchbox").or(page.getByRole("textbox")).first();
        assert.equal(await search.inputValue(), "w");
        await page.getByText("Whisper Small", { exact: true }).click();
        await page.getByRole("button", { name: "Back" }).click();
        await page.getByText("From all models").first().waitFor();
        await page.getByText(/pauses at \d+%/).waitFor();
        await page.getByRole("button", { name: /^Download .* instead$/ }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("cancel_download").length === 1);
        const downloads = (await calls("download_model")).map((a) => a.modelId);
        assert.equal(downloads.length, 2);
        assert.equal(downloads[1], "whisper-small");
        await context.close();
    });
});

describe("practice", () => {
    async function openPractice(extra = {}) {
        const models = structuredClone(MODELS).map((m) => (m.id === "whisper-small" ? { ...m, is_downloaded: true } : m));
        const opened = await openFlow(
            fresh({ selected_model: "whisper-small" }, { microphones: [{ index: "0", name: "USB Mic", is_default: false }], ...extra, models }),
        );
        await opened.page.evaluate(() =>
            localStorage.setItem("tarvo.onboarding", JSON.stringify({ step: "try", languages: ["en"], downloadId: "whisper-small" })),
        );
        await opened.page.reload();
        await opened.page.getByRole("heading", { name: "Give it a try!" }).waitFor();
        return opened;
    }
    const speech = (page) => page.getByTestId("guide-speech");

    it("explains a silent recording, text that landed elsewhere and a slow model", async () => {
        const { page, context, calls } = await openPractice();
        await emit(page, "recording-state-event", { phase: "started" });
        await emit(page, "recording-state-event", { phase: "stopped" });
        await emit(page, "transcription-complete-event", { outcome: "silent", audio_seconds: 2, wait_seconds: 0.2 });
        await speech(page).getByText("I didn't hear anything.").waitFor();
        await speech(page).getByRole("button").first().click();
        await page.getByText("USB Mic").click();
        await speech(page).getByText("and talk.").waitFor();
        assert.deepEqual(await calls("set_selected_microphone"), [{ deviceName: "USB Mic" }]);

        await page.getByRole("heading", { name: "Give it a try!" }).click();
        await page.evaluate(() => document.activeElement.blur());
        await emit(page, "recording-state-event", { phase: "started" });
        await emit(page, "recording-state-event", { phase: "stopped" });
        await emit(page, "transcription-complete-event", { outcome: "typed", audio_seconds: 10, wait_seconds: 2 });
        await speech(page).getByText("Hmm, nothing landed.").waitFor();
        await page.getByRole("textbox", { name: "Note" }).focus();
        // No lesson was counted: the guide still asks for the hold.
        await speech(page).getByText(/^Hold .* and talk\.$/).waitFor();

        await dictate(page, "hold", { audio_seconds: 10, wait_seconds: 2 });
        await page.getByTestId("slow-line").getByText("Whisper Small took 2.0s on this computer.").waitFor();
        await context.close();
    });

    // A new shortcut typed into a capture: Control alone asks for a key, Control+K is saved.
    async function typeShortcut(page, prompted = true) {
        await page.keyboard.down("Control");
        if (prompted) await page.getByText("Now add a key").waitFor();
        await page.keyboard.down("KeyK");
        await page.keyboard.up("KeyK");
        await page.keyboard.up("Control");
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("change_binding").length === 1);
        return (await page.evaluate(() => window.__FAKE_CORE__.callsOf("change_binding")))[0];
    }

    it("changes the shortcut from the demonstration, and a second click cancels", async () => {
        const { page, context } = await openPractice();
        await page.getByRole("button", { name: "Back" }).click();
        await page.getByRole("heading", { name: "Talk in any app, with one shortcut" }).waitFor();
        const change = page.getByRole("button", { name: /^Your shortcut is.*Change$/ });
        await change.click();
        await page.getByRole("status").getByText("Press the new keys").waitFor();
        await page.getByRole("button", { name: /^Your shortcut is.*Cancel$/ }).click();
        await change.waitFor();
        assert.equal(await page.getByText("Press the new keys").count(), 0);

        await change.click();
        await page.getByText("Press the new keys").waitFor();
        assert.deepEqual(await typeShortcut(page), { id: "transcribe", binding: "ctrl+k" });
        await page.getByRole("button", { name: /^Your shortcut is.*Change$/ }).waitFor();
        await context.close();
    });

    it("changes the shortcut from the guide's words while nothing is dictated", async () => {
        const { page, context } = await openPractice();
        const keys = speech(page).getByRole("button", { name: /^Change your shortcut, / });
        await keys.hover();
        await page.waitForFunction(() => {
            const tip = document.querySelector('[data-testid="guide-speech"] [role="tooltip"]');
            return tip?.textContent === "Change" && getComputedStyle(tip).opacity === "1";
        });
        // While a dictation runs the keys are only keys.
        await emit(page, "recording-state-event", { phase: "started" });
        await page.waitForFunction(() => !document.querySelector('[data-testid="guide-speech"] button[aria-label^="Change your shortcut"]'));
        await emit(page, "recording-state-event", { phase: "cancelled" });
        await keys.click();
        await speech(page).getByText("Press keys...").waitFor();
        assert.deepEqual(await typeShortcut(page, false), { id: "transcribe", binding: "ctrl+k" });
        await keys.waitFor();
        await context.close();
    });

    it("changes the shortcut from the final panel, and a press outside its keys cancels", async () => {
        const { page, context } = await openPractice();
        await page.getByRole("button", { name: "Skip" }).click();
        const panel = page.getByTestId("ready-panel");
        await panel.waitFor();
        const row = panel.getByRole("button", { name: /^Change your shortcut, / });
        await row.click();
        await panel.getByRole("button", { name: "Press the new keys" }).waitFor();
        await panel.getByText("Press keys...").waitFor();
        await panel.getByText("Shortcut", { exact: true }).click();
        await row.waitFor();
        assert.equal(await page.evaluate(() => window.__FAKE_CORE__.callsOf("change_binding").length), 0);

        // The click that follows a cancelling press is ignored for a moment; this one comes later.
        await page.waitForTimeout(900);
        await row.click();
        await panel.getByRole("button", { name: "Press the new keys" }).waitFor();
        assert.deepEqual(await typeShortcut(page, false), { id: "transcribe", binding: "ctrl+k" });
        await panel.getByRole("button", { name: /^Change your shortcut, / }).waitFor();
        await context.close();
    });

    it("says the window is the way back on a desktop without a tray host, and the tray where there is one", async () => {
        const roads = (shown) => ({
            desktopRoads: {
                wayland: false,
                compositor: "none",
                typing_road: "xtest",
                typing_lacks: [],
                shortcuts_through_portal: false,
                shortcuts_refusal: null,
                tray_icon_shown: shown,
            },
        });
        for (const [shown, said, unsaid] of [
            [false, "This desktop has no system tray", "in your system tray now"],
            [true, "in your system tray now", "This desktop has no system tray"],
        ]) {
            const { page, context } = await openPractice(roads(shown));
            await page.getByRole("button", { name: "Skip" }).click();
            await page.getByRole("heading", { name: "You're all set" }).waitFor();
            await page.getByText(said).waitFor();
            assert.equal(await page.getByText(unsaid).count(), 0);
            await context.close();
        }
    });

    it("skips straight to the final screen and goes back with the lessons kept", async () => {
        const { page, context } = await openPractice();
        await page.getByRole("button", { name: "Skip" }).click();
        await page.getByRole("heading", { name: "You're all set" }).waitFor();
        assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tarvo.onboarding")).step), "done");
        await page.getByRole("button", { name: "Back" }).click();
        await page.getByRole("heading", { name: "Give it a try!" }).waitFor();
        await context.close();
    });
});
