// The What's New dialog after an update, in Chromium against the fake core.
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

const open = (settings, { appVersion = "1.0.2", colorScheme } = {}) =>
    harness.open("/", {
        colorScheme,
        scenario: { appVersion, settings: { theme: "system", app_language: "en", onboarding_completed: true, ...settings } },
    });

const dialogOf = (page) => page.getByRole("dialog", { name: "New in Sonvera v0.9.7" });

describe("what's new", () => {
    it("opens the newest unseen note once and records its own version when closed", async () => {
        const { page, context, calls } = await open({ whats_new_last_seen_version: "" });
        const dialog = dialogOf(page);
        await dialog.waitFor();
        await dialog.getByRole("heading", { name: "New Shortcut Behavior" }).waitFor();
        assert.equal(await page.evaluate(() => document.body.style.overflow), "hidden");
        await page.mouse.click(5, 5);
        await dialog.waitFor({ state: "detached" });
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.whats_new_last_seen_version === "0.9.7");
        assert.deepEqual(await calls("change_whats_new_last_seen_version_setting"), [{ version: "0.9.7" }]);
        assert.equal(await page.evaluate(() => document.body.style.overflow), "");
        await context.close();
    });

    it("keeps Tab inside the dialog, closes on Escape and gives the focus back", async () => {
        const { page, context } = await open({ whats_new_last_seen_version: "0.9.0" }, { appVersion: "0.9.7" });
        const dialog = dialogOf(page);
        await dialog.waitFor();
        await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "dialog");
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close");
        await page.keyboard.press("Shift+Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close");
        await dialog.click({ position: { x: 40, y: 120 } });
        assert.equal(await dialog.isVisible(), true);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
        await context.close();
    });

    it("shows nothing on a new installation, before the note's version or with the switch off", async () => {
        for (const [settings, appVersion] of [
            [{ whats_new_last_seen_version: "1.0.2" }, "1.0.2"],
            [{ whats_new_last_seen_version: "0.9.5" }, "0.9.6"],
            [{ whats_new_last_seen_version: "", show_whats_new_on_update: false }, "1.0.2"],
        ]) {
            const { page, context } = await open(settings, { appVersion });
            await page.getByRole("button", { name: "Shortcut Behavior" }).waitFor();
            await page.waitForTimeout(300);
            assert.equal(await page.getByRole("dialog").count(), 0, JSON.stringify(settings));
            await context.close();
        }
    });

    it("opens at once when the About page's switch is turned back on", async () => {
        const { page, context } = await open({ whats_new_last_seen_version: "", show_whats_new_on_update: false });
        await page.getByRole("button", { name: "About" }).click();
        await page.getByRole("switch", { name: "Show What's New" }).locator("..").click();
        await dialogOf(page).waitFor();
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders the 0.9.0 note in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await open({ whats_new_last_seen_version: "0.8.0" }, { appVersion: "0.9.5", colorScheme });
            await page.setViewportSize({ width: 1000, height: 800 });
            await page.getByRole("dialog", { name: "New in Sonvera v0.9.0" }).waitFor();
            await page.waitForFunction(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0));
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `whats-new-${colorScheme}.png`) });
            }
            await context.close();
        });
    }
});
