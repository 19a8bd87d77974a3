// The Advanced page's unload, paste, custom-word and experimental rows in Chromium against the fake core.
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

const scenario = ({ settings = {}, ...rest } = {}) => ({
    settings: { theme: "system", app_language: "en", onboarding_completed: true, ...settings },
    ...rest,
});

async function openAdvanced(options = {}) {
    const opened = await harness.open("/", { scenario: scenario(options), colorScheme: options.colorScheme });
    await opened.page.getByRole("button", { name: "Advanced" }).click();
    await opened.page.getByRole("button", { name: "Unload Model" }).waitFor();
    return opened;
}

const optionTexts = (page) => page.getByRole("option").allTextContents();

describe("advanced page app and output rows", () => {
    it("sets the unload timeout directly and offers 15 seconds only in debug mode", async () => {
        const { page, context, calls } = await openAdvanced();
        const dropdown = page.getByRole("button", { name: "Unload Model" });
        assert.equal(await dropdown.textContent(), "Never");
        await dropdown.click();
        assert.equal((await optionTexts(page)).includes("After 15 seconds (Debug)"), false);
        await page.getByRole("option", { name: "After 5 minutes" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.model_unload_timeout === "min5");
        assert.deepEqual(await calls("set_model_unload_timeout"), [{ timeout: "min5" }]);
        assert.equal(await dropdown.textContent(), "After 5 minutes");
        await context.close();

        const debug = await openAdvanced({ settings: { debug_mode: true } });
        await debug.page.getByRole("button", { name: "Unload Model" }).click();
        assert.equal((await optionTexts(debug.page)).at(-1), "After 15 seconds (Debug)");
        await debug.context.close();
    });

    it("offers the Linux paste methods, the script field and the typing tools for Direct", async () => {
        const { page, context, calls } = await openAdvanced({ typingTools: ["xdotool", "ydotool"] });
        const method = page.getByRole("button", { name: "Paste Method" });
        await method.click();
        assert.deepEqual(await optionTexts(page), [
            "Clipboard (Ctrl+V)",
            "Direct",
            "None",
            "Clipboard (Ctrl+Shift+V)",
            "Clipboard (Shift+Insert)",
            "External Script",
        ]);
        await page.getByRole("option", { name: "External Script" }).click();
        const path = page.getByRole("textbox", { name: "Script path" });
        await path.pressSequentially("/a.sh");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.external_script_path === "/a.sh");
        assert.equal((await calls("change_external_script_path_setting")).length, 5);
        assert.equal(await page.getByRole("button", { name: "Typing Tool" }).count(), 0);

        await method.click();
        await page.getByRole("option", { name: "Direct" }).click();
        const tool = page.getByRole("button", { name: "Typing Tool" });
        assert.equal(await tool.textContent(), "Auto (Recommended)");
        await tool.click();
        assert.deepEqual(await optionTexts(page), ["Auto (Recommended)", "xdotool", "ydotool"]);
        await page.getByRole("option", { name: "ydotool" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.typing_tool === "ydotool");
        assert.equal(await path.count(), 0);
        await context.close();
    });
});

describe("advanced page custom words", () => {
    it("stores a cleaned word, refuses a duplicate and an over-long word, and removes a word", async () => {
        const { page, context, calls } = await openAdvanced({ settings: { custom_words: ["Tarvo"] } });
        const field = page.getByRole("textbox", { name: "Custom Words" });
        const add = page.getByRole("button", { name: "Add", exact: true });
        await field.fill('  "Sonvera"   <AI>  ');
        await field.press("Enter");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.custom_words.length === 2);
        assert.deepEqual(await calls("update_custom_words"), [{ words: ["Tarvo", "Sonvera AI"] }]);
        assert.equal(await field.inputValue(), "");

        await field.fill("Tarvo");
        await add.click();
        await page.getByText('"Tarvo" already exists').waitFor();
        await field.fill("x".repeat(51));
        assert.equal(await add.isDisabled(), true);
        await field.fill("x".repeat(50));
        assert.equal(await add.isDisabled(), false);
        assert.equal((await calls("update_custom_words")).length, 1);

        await page.getByRole("button", { name: "Remove Tarvo" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.custom_words.join() === "Sonvera AI");
        await context.close();
    });
});

describe("advanced page experimental group", () => {
    const experimental = ["Post Processing", "Keep Mic Open Between Transcriptions"];

    it("shows its rows only while experimental features are on", async () => {
        const { page, context } = await openAdvanced();
        for (const name of experimental) assert.equal(await page.getByRole("switch", { name }).count(), 0);
        await page.getByRole("switch", { name: "Experimental Features" }).locator("..").click();
        for (const name of experimental) await page.getByRole("switch", { name }).waitFor({ state: "attached" });
        for (const name of ["Keyboard Implementation", "Hardware Acceleration", "Voice Activity Backend"])
            await page.getByRole("button", { name }).waitFor();
        await page.getByRole("switch", { name: "Limit Auto to My Languages" }).waitFor({ state: "attached" });
        await page.getByRole("switch", { name: "Post Processing" }).locator("..").click();
        await page.getByRole("button", { name: "Post Process" }).waitFor();
        await context.close();
    });

    it("warns when a new keyboard implementation reset bindings, and reloads the settings", async () => {
        const { page, context, calls } = await openAdvanced({
            settings: { experimental_enabled: true },
            resetOnImplementationChange: ["transcribe"],
        });
        const loadsBefore = (await calls("get_app_settings")).length;
        await page.getByRole("button", { name: "Keyboard Implementation" }).click();
        await page.getByRole("option", { name: "Tarvo Keys" }).click();
        await page.getByText("Keyboard shortcuts were incompatible and reset to defaults").waitFor();
        assert.deepEqual(await calls("change_keyboard_implementation_setting"), [{ implementation: "tarvo_keys" }]);
        assert.ok((await calls("get_app_settings")).length > loadsBefore);
        assert.equal(await page.getByRole("button", { name: "Keyboard Implementation" }).textContent(), "Tarvo Keys");
        await context.close();
    });

    it("lists the machine's accelerators and stores a GPU as device, then accelerator", async () => {
        const { page, context } = await openAdvanced({
            settings: { experimental_enabled: true, transcribe_accelerator: "gpu", transcribe_gpu_device: "9" },
            gpuDevices: [{ id: "0", name: "Radeon 780M", total_vram_mb: 10922 }],
        });
        const dropdown = page.getByRole("button", { name: "Hardware Acceleration" });
        await page.waitForFunction(
            () => [...document.querySelectorAll("button")].some((b) => b.getAttribute("aria-label") === "Hardware Acceleration" && b.textContent === "Auto"),
        );
        await dropdown.click();
        assert.deepEqual(await optionTexts(page), ["Auto", "Radeon 780M (10.7 GB)", "CPU"]);
        await page.getByRole("option", { name: "Radeon 780M (10.7 GB)" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.transcribe_gpu_device === "0");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.transcribe_accelerator === "gpu");
        const order = await page.evaluate(() =>
            window.__FAKE_CORE__.calls.map((c) => c.cmd).filter((c) => c.startsWith("change_transcribe")),
        );
        assert.deepEqual(order, ["change_transcribe_gpu_device", "change_transcribe_accelerator_setting"]);
        await context.close();
    });

    it("downloads the missing detector when Auto is limited, and cancels it when turned off", async () => {
        const { page, context, calls } = await openAdvanced({
            settings: { experimental_enabled: true },
            downloadSteps: 40,
            downloadStepMs: 100,
        });
        const toggle = page.getByRole("switch", { name: "Limit Auto to My Languages" });
        await toggle.waitFor({ state: "attached" });
        assert.equal(await toggle.isChecked(), false);
        await toggle.locator("..").click();
        await page.getByRole("status", { name: /^Downloading \d+%$/ }).waitFor();
        assert.equal(await toggle.isChecked(), true);
        assert.deepEqual(await calls("change_language_detection_setting"), [{ mode: "always" }]);
        await toggle.locator("..").click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.language_detection === "when_needed");
        assert.deepEqual(await calls("cancel_download"), [{ modelId: "language-detector" }]);
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders every group in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openAdvanced({
                colorScheme,
                settings: { experimental_enabled: true, custom_words: ["Sonvera", "murmex"], paste_method: "external_script" },
            });
            await page.setViewportSize({ width: 1000, height: 2000 });
            await page.getByRole("button", { name: "Voice Activity Backend" }).waitFor();
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `advanced-rows-${colorScheme}.png`), fullPage: true });
            }
            await context.close();
        });
    }
});
