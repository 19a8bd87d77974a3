// The settings window at the sizes a tiling desktop gives it, in Chromium against the fake core: every
// page's controls can be scrolled to and seen whole, nothing scrolls sideways, and every list opens
// inside the window.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { layoutFaults, menuFaults } from "../reach.mjs";
import { startHarness } from "./harness.mjs";

let harness;
before(async () => {
    harness = await startHarness();
});
after(async () => {
    await harness?.close();
});

// Every section listed, the post-processing page with a provider to show its fields.
const scenario = {
    settings: {
        theme: "system",
        app_language: "en",
        onboarding_completed: true,
        post_process_enabled: true,
        debug_mode: true,
        paste_method: "external_script",
    },
};

// Beside two other windows on a 1280 px output; a phone-sized one; the window's own size.
const SIZES = [
    { width: 426, height: 700 },
    { width: 320, height: 400 },
    { width: 720, height: 600 },
];

const SECTIONS = ["General", "Models", "Advanced", "Post Process", "History", "Debug", "About"];

async function visit(page, section) {
    await page.getByRole("navigation").getByRole("button", { name: section, exact: true }).click();
    await page.waitForFunction((name) => document.querySelector("nav [aria-current=page]")?.textContent.trim() === name, section);
    // The page asks the core for its data once shown.
    await page.waitForTimeout(300);
}

describe("the settings window at any size", () => {
    for (const viewport of SIZES)
        it(`shows every control whole and opens every list inside the window at ${viewport.width} × ${viewport.height}`, async () => {
            const { page, context } = await harness.open("/", { scenario, viewport });
            await page.getByRole("navigation").waitFor();
            const faults = [];
            for (const section of SECTIONS) {
                await visit(page, section);
                for (const fault of await page.evaluate(layoutFaults)) faults.push(`${section}: ${fault}`);
                for (const fault of await page.evaluate(menuFaults)) faults.push(`${section}: ${fault}`);
            }
            assert.deepEqual(faults, []);
            await context.close();
        });

    it("keeps the whole Paste Method list in the window when the row sits at the window's bottom", async () => {
        const clipboard = { settings: { ...scenario.settings, paste_method: "ctrl_v" } };
        const { page, context } = await harness.open("/", { scenario: clipboard, viewport: { width: 720, height: 600 } });
        await visit(page, "Advanced");
        const method = page.getByRole("button", { name: "Paste Method" });
        await method.evaluate((el) => el.scrollIntoView({ block: "end" }));
        await method.click();
        const last = page.getByRole("option", { name: "External Script" });
        const box = await last.boundingBox();
        assert.ok(box && box.y >= 0 && box.y + box.height <= 600, `"External Script" lies at ${JSON.stringify(box)}`);
        // Clicked where it shows, without scrolling first.
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.paste_method === "external_script");
        await context.close();
    });
});
