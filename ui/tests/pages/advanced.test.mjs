// The Advanced page in Chromium against the fake core.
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

const scenario = (extra = {}) => ({
    settings: { theme: "system", app_language: "en", onboarding_completed: true, history_limit: 5, ...extra },
});

async function openAdvanced(options = {}) {
    const opened = await harness.open("/", { scenario: scenario(options.settings), colorScheme: options.colorScheme });
    await opened.page.getByRole("button", { name: "Advanced" }).click();
    await opened.page.getByRole("switch", { name: "Start Hidden" }).waitFor({ state: "attached" });
    return opened;
}

const settingsOf = (page) => page.evaluate(() => window.__FAKE_CORE__.settings);

describe("advanced page", () => {
    it("stores a switched setting", async () => {
        const { page, context, calls } = await openAdvanced();
        await page.getByRole("switch", { name: "Start Hidden" }).locator("..").click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.start_hidden === true);
        assert.deepEqual(await calls("change_start_hidden_setting"), [{ enabled: true }]);
        await context.close();
    });

    it("stores a typed history limit once, on Enter", async () => {
        const { page, context, calls } = await openAdvanced();
        const field = page.getByRole("spinbutton", { name: "History Limit" });
        await field.fill("");
        await field.pressSequentially("100");
        assert.deepEqual(await calls("update_history_limit"), []);
        await field.press("Enter");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.history_limit === 100);
        assert.deepEqual(await calls("update_history_limit"), [{ limit: 100 }]);
        await page.getByRole("button", { name: "Auto-Delete Recordings" }).click();
        await page.getByRole("option", { name: "Keep latest 100" }).click();
        assert.equal((await settingsOf(page)).recording_retention_period, "preserve_limit");
        await context.close();
    });

    it("drops the overlay position with no overlay and brings it back", async () => {
        const { page, context } = await openAdvanced({ settings: { overlay_style: "live" } });
        const position = page.getByRole("button", { name: "Overlay Position" });
        await position.waitFor();
        await page.getByRole("button", { name: "Overlay", exact: true }).click();
        await page.getByRole("option", { name: "None" }).click();
        await position.waitFor({ state: "detached" });
        await page.getByRole("button", { name: "Overlay", exact: true }).click();
        await page.getByRole("option", { name: "Minimal" }).click();
        await position.click();
        await page.getByRole("option", { name: "Top" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.overlay_position === "top");
        await context.close();
    });

    it("stores the clipboard handling", async () => {
        const { page, context, calls } = await openAdvanced();
        await page.getByRole("button", { name: "Clipboard Handling" }).click();
        await page.getByRole("option", { name: "Copy to Clipboard" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.clipboard_handling === "copy_to_clipboard");
        assert.deepEqual(await calls("change_clipboard_handling_setting"), [{ handling: "copy_to_clipboard" }]);
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openAdvanced({ colorScheme, settings: { start_hidden: true } });
            await page.setViewportSize({ width: 1000, height: 1100 });
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `advanced-${colorScheme}.png`) });
            }
            await context.close();
        });
    }
});
