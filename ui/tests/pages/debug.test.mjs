// The Debug page in Chromium against the fake core.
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

const MAC = { platform: "macos", type: "macos", arch: "aarch64" };

const scenario = ({ settings = {}, ...rest } = {}) => ({
    settings: { theme: "system", app_language: "en", onboarding_completed: true, debug_mode: true, ...settings },
    defaults: { theme: "system", app_language: "en", paste_delay_ms: 60, hold_threshold_ms: 300 },
    microphones: [{ index: "1", name: "USB Mic", is_default: false }],
    ...rest,
});

async function openDebug(options = {}) {
    const opened = await harness.open("/", { scenario: scenario(options), colorScheme: options.colorScheme });
    await opened.page.getByRole("button", { name: "Debug" }).click();
    await opened.page.getByRole("button", { name: "Log Level" }).waitFor();
    return opened;
}

const emitLogs = (page, from, count, level = 3) =>
    page.evaluate(
        ({ from, count, level }) => {
            for (let i = from; i < from + count; i++) window.__FAKE_CORE__.emit("log://log", { level, message: `line ${i}` });
        },
        { from, count, level },
    );

describe("debug page settings", () => {
    it("sets the log level, and choosing the shown level sends nothing", async () => {
        const { page, context, calls } = await openDebug();
        const dropdown = page.getByRole("button", { name: "Log Level" });
        assert.equal(await dropdown.textContent(), "Debug");
        await dropdown.click();
        await page.getByRole("option", { name: "Debug" }).click();
        await dropdown.click();
        await page.getByRole("option", { name: "Trace" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.log_level === "trace");
        assert.deepEqual(await calls("set_log_level"), [{ level: "trace" }]);
        await context.close();
    });

    it("stores a slider's movement and resets it to the core's default", async () => {
        const { page, context, calls } = await openDebug({ settings: { paste_delay_ms: 200 } });
        const slider = page.getByRole("slider", { name: "Paste Delay (Before)" });
        await page.getByText("200ms").waitFor();
        await slider.focus();
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.paste_delay_ms === 210);
        await slider.locator("xpath=../..").getByRole("button", { name: "Reset" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.paste_delay_ms === 60);
        assert.deepEqual(await calls("change_paste_delay_ms_setting"), [{ ms: 210 }, { ms: 60 }]);
        await context.close();
    });

    it("locks the update switch off when the environment disables updates", async () => {
        const { page, context } = await openDebug({ updateChecksLocked: true, settings: { update_checks_enabled: true } });
        const toggle = page.getByRole("switch", { name: "Check for Updates" });
        await page.waitForFunction(() => document.querySelector("input[aria-label='Check for Updates']")?.disabled === true);
        assert.equal(await toggle.isChecked(), false);
        await context.close();
    });

    it("offers the platform's rows: no reliable paste, diagnostic or clamshell row on a Linux desktop", async () => {
        const linux = await openDebug();
        await linux.page.getByRole("button", { name: "Sound Theme", exact: true }).waitFor();
        assert.equal(await linux.page.getByRole("switch", { name: "Reliable Paste (Beta)" }).count(), 0);
        assert.equal(await linux.page.getByText("Keyboard Diagnostic").count(), 0);
        assert.equal(await linux.page.getByRole("button", { name: "Clamshell Microphone" }).count(), 0);
        await linux.context.close();

        const mac = await openDebug({ os: MAC, isLaptop: true });
        await mac.page.getByRole("switch", { name: "Reliable Paste (Beta)" }).waitFor({ state: "attached" });
        await mac.page.getByRole("button", { name: "Clamshell Microphone" }).waitFor();
        await mac.page.getByText("Keyboard Diagnostic").waitFor();
        await mac.context.close();
    });

    it("reports a diagnostic where Secure Input blocks every key", async () => {
        const { page, context } = await openDebug({
            os: MAC,
            keyboardDiagnostic: {
                secure_input_enabled: true,
                culprit_pid: 412,
                culprit_name: "loginwindow",
                key_down: 0,
                key_up: 0,
                flags_changed: 0,
                mouse: 0,
                duration_ms: 10000,
            },
        });
        await page.getByRole("button", { name: "Run 10s diagnostic" }).click();
        await page.getByText("Secure Input: enabled — held by loginwindow (pid 412)").waitFor();
        await page.getByText("Key down: 0 · Key up: 0 · Modifiers: 0 · Mouse: 0").waitFor();
        await page.getByText("Secure Input is blocking key events — keyed shortcuts cannot work until it is resolved.").waitFor();
        await context.close();
    });

    it("previews What's New without recording it as seen, and says when no old models exist", async () => {
        const { page, context, calls } = await openDebug();
        await page.getByRole("button", { name: "Preview", exact: true }).click();
        const dialog = page.getByRole("dialog", { name: "New in Sonvera v0.9.7" });
        await dialog.waitFor();
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(await calls("change_whats_new_last_seen_version_setting"), []);

        await page.getByRole("button", { name: "Open", exact: true }).click();
        await page.getByText("No old-format models on disk").waitFor();
        const preview = page.getByRole("button", { name: "Preview Onboarding" });
        await preview.click();
        await page.getByRole("option", { name: "Try it" }).click();
        // The chosen screen covers the settings until the preview is left.
        await page.getByRole("button", { name: "Exit Preview" }).click();
        assert.equal(await page.getByRole("button", { name: "Preview Onboarding" }).textContent(), "Choose a screen");
        assert.deepEqual(await calls("complete_onboarding"), []);
        await context.close();
    });
});

describe("debug page layout", () => {
    it("gives its text buttons one height", async () => {
        const { page, context } = await openDebug();
        const heights = await page.evaluate(() =>
            [...document.querySelectorAll("button")]
                .filter((b) => ["Preview", "Start", "Open", "Pause", "Copy", "Clear"].includes(b.textContent.trim()))
                .map((b) => [b.textContent.trim(), Math.round(b.getBoundingClientRect().height)]),
        );
        assert.ok(heights.length >= 5, JSON.stringify(heights));
        assert.equal(new Set(heights.map(([, h]) => h)).size, 1, JSON.stringify(heights));
        await context.close();
    });
});

describe("debug page live logs", () => {
    it("shows the newest 1000 of a burst and holds new lines while paused", async () => {
        const { page, context } = await openDebug();
        await page.getByText("Waiting for logs…", { exact: false }).waitFor();
        await emitLogs(page, 0, 1500);
        await page.getByText("1000 lines").waitFor();
        const panel = page.getByTestId("live-log-panel");
        assert.equal(await panel.getByText("line 499", { exact: true }).count(), 0);
        await panel.getByText("line 500", { exact: true }).waitFor({ state: "attached" });

        await page.getByRole("button", { name: "Pause" }).click();
        await emitLogs(page, 1500, 1200);
        await page.waitForTimeout(600);
        assert.equal(await panel.getByText("line 1500", { exact: true }).count(), 0);
        await page.getByRole("button", { name: "Resume" }).click();
        await panel.getByText("line 2699", { exact: true }).waitFor({ state: "attached" });
        assert.equal(await panel.getByText("line 1699", { exact: true }).count(), 0);
        await panel.getByText("line 1700", { exact: true }).waitFor({ state: "attached" });
        await context.close();
    });

    it("stays where the user scrolled and follows again near the end", async () => {
        const { page, context } = await openDebug();
        await emitLogs(page, 0, 200);
        await page.getByText("200 lines").waitFor();
        const panel = page.getByTestId("live-log-panel");
        const gap = () => panel.evaluate((p) => p.scrollHeight - p.scrollTop - p.clientHeight);
        assert.ok((await gap()) < 24);
        await panel.evaluate((p) => p.scrollTo({ top: 0 }));
        await emitLogs(page, 200, 10);
        await page.getByText("210 lines").waitFor();
        assert.equal(await panel.evaluate((p) => p.scrollTop), 0);
        await panel.evaluate((p) => p.scrollTo({ top: p.scrollHeight }));
        await emitLogs(page, 210, 10);
        await page.getByText("220 lines").waitFor();
        assert.ok((await gap()) < 24);
        await context.close();
    });

    it("copies entries with their level tags and clears both lists", async () => {
        const { page, context } = await openDebug();
        await page.evaluate(() => {
            window.__copied = [];
            navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
        });
        await emitLogs(page, 0, 1, 3);
        await emitLogs(page, 1, 1, 9);
        await page.getByText("2 lines").waitFor();
        await page.getByRole("button", { name: "Copy" }).click();
        await page.getByRole("button", { name: "Copied" }).waitFor();
        const [text] = await page.evaluate(() => window.__copied);
        assert.match(text, /^\d\d:\d\d:\d\d INFO line 0\n\d\d:\d\d:\d\d LOG line 1$/);
        await page.getByRole("button", { name: "Pause" }).click();
        await page.getByRole("button", { name: "Clear" }).click();
        await page.getByText("0 lines").waitFor();
        assert.equal(await page.getByRole("button", { name: "Copied" }).isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Clear" }).isDisabled(), true);
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openDebug({ colorScheme, os: MAC, isLaptop: true });
            await page.setViewportSize({ width: 1000, height: 2000 });
            for (const level of [1, 2, 3, 4, 5, 7]) await emitLogs(page, level, 1, level);
            await page.getByText("6 lines").waitFor();
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `debug-${colorScheme}.png`), fullPage: true });
            }
            await context.close();
        });
    }
});
