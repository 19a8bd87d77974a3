// The General page in Chromium against the fake core.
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
    settings: { theme: "system", app_language: "en", onboarding_completed: true, audio_feedback: true, ...extra },
    microphones: [{ index: "1", name: "USB Mic", is_default: false }],
});

async function openGeneral(options = {}) {
    const opened = await harness.open("/", { scenario: scenario(options.settings), colorScheme: options.colorScheme });
    await opened.page.getByRole("button", { name: "Shortcut Behavior" }).waitFor();
    return opened;
}

describe("general page", () => {
    it("stores the shortcut behaviour and shows the pick", async () => {
        const { page, context } = await openGeneral();
        const dropdown = page.getByRole("button", { name: "Shortcut Behavior" });
        await dropdown.click();
        await page.getByRole("option", { name: /^Hold Records/ }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.shortcut_activation === "push_to_talk");
        assert.equal(await dropdown.textContent(), "Hold");
        await context.close();
    });

    it("stores a volume moved with the keyboard and turning feedback off dims its rows", async () => {
        const { page, context } = await openGeneral({ settings: { audio_feedback_volume: 0.5 } });
        const slider = page.getByRole("slider", { name: "Volume" });
        await slider.focus();
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.audio_feedback_volume === 0.51);
        await page.getByText("51%").waitFor();
        await page.getByRole("switch", { name: "Audio Feedback" }).locator("..").click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.audio_feedback === false);
        assert.equal(await slider.isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Output Device" }).isDisabled(), true);
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openGeneral({ colorScheme });
            await page.setViewportSize({ width: 1000, height: 720 });
            await page.getByRole("button", { name: "Shortcut Behavior" }).click();
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `general-${colorScheme}.png`) });
            }
            await context.close();
        });
    }
});
