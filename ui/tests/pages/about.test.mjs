// The About page in Chromium against the fake core.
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
    // This version's note is seen, so What's New stays closed.
    settings: { theme: "system", app_language: "en", onboarding_completed: true, whats_new_last_seen_version: "0.9.7", ...extra },
    appVersion: "0.9.7",
});

async function openAbout(options = {}) {
    const opened = await harness.open("/", { scenario: scenario(options.settings), colorScheme: options.colorScheme });
    await opened.page.getByRole("button", { name: "About" }).click();
    await opened.page.getByRole("heading", { name: "Version" }).locator("xpath=../../..").getByText("v0.9.7").waitFor();
    return opened;
}

describe("about page", () => {
    it("stores the What’s New switch", async () => {
        const { page, context, calls } = await openAbout({ settings: { show_whats_new_on_update: true } });
        const toggle = page.getByRole("switch", { name: "Show What's New" });
        assert.equal(await toggle.isChecked(), true);
        await toggle.locator("..").click();
        await page.waitForFunction(() => !document.querySelector('[role="switch"]')?.checked);
        assert.deepEqual(await calls("change_show_whats_new_on_update_setting"), [{ enabled: false }]);
        await context.close();
    });

    it("opens the data and log folders", async () => {
        const { page, context, calls } = await openAbout();
        await page.getByText("/home/user/.local/share/sonvera/logs").waitFor();
        const open = page.getByRole("button", { name: "Open", exact: true });
        await open.nth(0).click();
        await open.nth(1).click();
        assert.equal((await calls("open_app_data_dir")).length, 1);
        assert.equal((await calls("open_log_dir")).length, 1);
        await context.close();
    });

    it("explains a description on a press of its info button", async () => {
        const { page, context } = await openAbout();
        await page.getByRole("button", { name: "More information" }).nth(2).click();
        await page.getByText("Current version of Sonvera").waitFor();
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openAbout({ colorScheme });
            await page.setViewportSize({ width: 1000, height: 900 });
            await page.getByRole("button", { name: "Application Theme" }).click();
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `about-${colorScheme}.png`) });
            }
            await context.close();
        });
    }
});
