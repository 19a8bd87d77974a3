// The General page's shortcut, language, model and channel rows in Chromium against the fake core.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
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

const binding = (id, name, current, fallback = current) => ({
    id,
    name,
    description: `${name} binding`,
    default_binding: fallback,
    current_binding: current,
});

const model = (id, name, extra = {}) => ({
    id,
    name,
    description: `${name} speech model`,
    filename: `${id}.gguf`,
    source: "Local",
    size_mb: 80,
    is_downloaded: true,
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

const scenario = ({ settings = {}, ...rest } = {}) => ({
    settings: {
        theme: "system",
        app_language: "en",
        onboarding_completed: true,
        audio_feedback: true,
        spoken_languages: ["en"],
        bindings: {
            transcribe: binding("transcribe", "Transcribe", "alt+space"),
            cancel: binding("cancel", "Cancel", "escape"),
        },
        ...settings,
    },
    microphones: [{ index: "1", name: "USB Mic", is_default: false }],
    models: [
        model("whisper-small", "Whisper Small", {
            supported_languages: ["en", "de", "fr"],
            supports_language_selection: true,
            supports_translation: true,
        }),
        model("moonshine-tiny", "Moonshine Tiny"),
    ],
    currentModel: "whisper-small",
    ...rest,
});

async function openGeneral(options = {}) {
    const opened = await harness.open("/", { scenario: scenario(options), colorScheme: options.colorScheme });
    await opened.page.getByRole("button", { name: "Transcribe Shortcut" }).waitFor();
    return opened;
}

const settingsOf = (page) => page.evaluate(() => window.__FAKE_CORE__.settings);

describe("general page shortcut editor", () => {
    it("records keys pressed in any order as modifiers first, with shortcuts suspended meanwhile", async () => {
        const { page, context, calls } = await openGeneral();
        await page.getByRole("button", { name: "Transcribe Shortcut" }).click();
        await page.getByText("Press keys...").waitFor();
        assert.equal((await calls("suspend_all_bindings")).length, 1);
        await page.keyboard.down("Space");
        await page.keyboard.down("Shift");
        await page.keyboard.down("ShiftRight");
        await page.getByText("Space + Shift").waitFor();
        await page.keyboard.up("Space");
        await page.keyboard.up("ShiftRight");
        await page.keyboard.up("Shift");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.bindings.transcribe.current_binding === "shift+space");
        assert.deepEqual(await calls("change_binding"), [{ id: "transcribe", binding: "shift+space" }]);
        await page.getByRole("button", { name: "Transcribe Shortcut" }).getByText("Shift + Space").waitFor();
        assert.equal((await calls("resume_all_bindings")).length, 1);
        await context.close();
    });

    it("shows the core's refusal and the previous combination again", async () => {
        const { page, context } = await openGeneral({ refuse: { change_binding: "Invalid shortcut for this keyboard" } });
        await page.getByRole("button", { name: "Transcribe Shortcut" }).click();
        await page.keyboard.press("KeyK");
        await page.getByText("Failed to set shortcut: Error: Invalid shortcut for this keyboard").waitFor();
        assert.equal(await page.getByRole("button", { name: "Transcribe Shortcut" }).textContent(), "Alt + Space");
        await context.close();
    });

    it("ends a capture without saving when reset is pressed, then resets the binding", async () => {
        const { page, context, calls } = await openGeneral({
            settings: { bindings: { transcribe: binding("transcribe", "Transcribe", "ctrl+k", "alt+space") } },
        });
        await page.getByRole("button", { name: "Transcribe Shortcut" }).click();
        await page.getByText("Press keys...").waitFor();
        await page.getByRole("button", { name: "Reset" }).first().click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.bindings.transcribe.current_binding === "alt+space");
        assert.deepEqual(await calls("change_binding"), []);
        assert.deepEqual(await calls("reset_binding"), [{ id: "transcribe" }]);
        assert.equal((await calls("resume_all_bindings")).length, 1);
        await page.getByRole("button", { name: "Transcribe Shortcut" }).getByText("Alt + Space").waitFor();
        await context.close();
    });

    it("records through the key library when it is the keyboard implementation", async () => {
        const { page, context, calls } = await openGeneral({ settings: { keyboard_implementation: "tarvo_keys" } });
        await page.getByRole("button", { name: "Transcribe Shortcut" }).click();
        await page.getByText("Press keys...").waitFor();
        assert.deepEqual(await calls("start_tarvo_keys_recording"), [{ bindingId: "transcribe" }]);
        const send = (payload) => page.evaluate((p) => window.__FAKE_CORE__.emit("tarvo-keys-event", p), payload);
        await send({ modifiers: ["ctrl"], key: null, is_key_down: true, hotkey_string: "ctrl" });
        await send({ modifiers: ["ctrl"], key: "j", is_key_down: true, hotkey_string: "ctrl+j" });
        await send({ modifiers: ["ctrl"], key: "j", is_key_down: false, hotkey_string: "ctrl" });
        await send({ modifiers: [], key: "j", is_key_down: false, hotkey_string: "" });
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.bindings.transcribe.current_binding === "ctrl+j");
        assert.deepEqual(await calls("change_binding"), [{ id: "transcribe", binding: "ctrl+j" }]);
        assert.equal((await calls("stop_tarvo_keys_recording")).length, 1);
        assert.deepEqual(await calls("suspend_all_bindings"), []);
        await context.close();
    });

    it("lists the cancel shortcut on macOS only", async () => {
        const linux = await openGeneral();
        assert.equal(await linux.page.getByRole("button", { name: "Cancel Shortcut" }).count(), 0);
        await linux.context.close();
        const mac = await openGeneral({ os: { platform: "macos", type: "macos", arch: "aarch64" } });
        assert.equal(await mac.page.getByRole("button", { name: "Cancel Shortcut" }).textContent(), "Escape");
        await mac.context.close();
    });
});

describe("general page languages and model", () => {
    it("adds a searched language and shows the Chinese script row for Chinese", async () => {
        const { page, context } = await openGeneral();
        assert.equal(await page.getByRole("button", { name: "Chinese Script" }).count(), 0);
        const search = page.getByRole("textbox", { name: "Search languages" });
        await search.click();
        await search.fill("chinese");
        await search.press("Enter");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.spoken_languages.join() === "en,zh");
        const script = page.getByRole("button", { name: "Chinese Script" });
        assert.equal(await script.textContent(), "As Transcribed");
        await script.click();
        await page.getByRole("option", { name: "繁體 Traditional (Taiwan)" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.chinese_script === "traditional_tw");
        await context.close();
    });

    it("names the fallback while the detector is missing and offers its download in place of Auto", async () => {
        const { page, context, calls } = await openGeneral({
            settings: { selected_language: "auto", spoken_languages: ["de", "en"] },
            languageStatus: { kind: "detector_missing", fallback: "de" },
        });
        const row = page.getByRole("button", { name: "Language", exact: true });
        await page.waitForFunction(() => document.body.textContent.includes("Whisper Small Settings"));
        await page.waitForFunction(
            () => [...document.querySelectorAll("button")].some((b) => b.getAttribute("aria-label") === "Language" && b.textContent === "German"),
        );
        await row.click();
        const list = page.getByRole("listbox", { name: "Language" });
        // Auto carries the detector's download size; the user's languages come first.
        const [auto, ...languages] = await list.getByRole("option").allTextContents();
        assert.match(auto, /^Auto[\d.]+ MB$/);
        assert.deepEqual(languages, ["German", "English", "French"]);
        await list.getByRole("option").first().click();
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("download_language_detector").length === 1);
        assert.deepEqual(await calls("change_selected_language_setting"), []);
        await page.getByRole("textbox", { name: "Search languages..." }).fill("fr");
        assert.deepEqual(await list.getByRole("option").allTextContents(), ["French"]);
        await page.getByRole("textbox", { name: "Search languages..." }).press("Enter");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.selected_language === "fr");
        await context.close();
    });

    it("offers a model that translates when the current one cannot", async () => {
        const { page, context } = await openGeneral({ currentModel: "moonshine-tiny" });
        await page.getByText("Moonshine Tiny can't translate.", { exact: false }).waitFor();
        assert.equal(await page.getByRole("switch", { name: "Translate to English" }).isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Language", exact: true }).count(), 0);
        await page.getByRole("button", { name: "Choose a model that translates" }).click();
        await page.getByRole("radiogroup", { name: "Speech models" }).waitFor();
        await context.close();
    });
});

describe("general page input channel", () => {
    it("shows a multi-channel microphone's channels and stores the picked index", async () => {
        const { page, context } = await openGeneral({ channels: { default: 2 }, settings: { selected_channel: 3 } });
        const dropdown = page.getByRole("button", { name: "Input Channel" });
        assert.equal(await dropdown.textContent(), "Average all channels");
        await dropdown.click();
        assert.deepEqual(await page.getByRole("option").allTextContents(), ["Average all channels", "Channel 1", "Channel 2"]);
        await page.getByRole("option", { name: "Channel 2" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.selected_channel === 1);
        assert.equal(await dropdown.textContent(), "Channel 2");
        await context.close();
    });

    it("hides the row for a mono microphone", async () => {
        const { page, context } = await openGeneral();
        await page.getByRole("button", { name: "Microphone", exact: true }).waitFor();
        assert.equal(await page.getByRole("button", { name: "Input Channel" }).count(), 0);
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders every group in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openGeneral({ colorScheme, channels: { default: 2 } });
            await page.setViewportSize({ width: 1000, height: 1500 });
            await page.getByRole("button", { name: "Input Channel" }).waitFor();
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `general-rows-${colorScheme}.png`), fullPage: true });
            }
            await context.close();
        });
    }
});
