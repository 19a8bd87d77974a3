import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startHarness, tokenColor } from "./harness.mjs";

const LIGHT_BACKGROUND = "rgb(251, 251, 251)";
const DARK_BACKGROUND = "rgb(44, 43, 41)";

let harness;
before(async () => {
    harness = await startHarness();
});
after(async () => {
    await harness?.close();
});

const settings = (extra = {}) => ({ theme: "system", app_language: "en", onboarding_completed: true, ...extra });
// The language and theme rows live on the About section, the sidebar's last entry.
const openAbout = async (options) => {
    const opened = await harness.open("/", options);
    await opened.page.locator("nav button").last().click();
    return opened;
};
const choose = async (page, label, option) => {
    await page.getByRole("button", { name: label, exact: true }).click();
    await page.getByRole("option", { name: option, exact: true }).click();
};
const rootAttr = (page, name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);

describe("main page", () => {
    for (const [colorScheme, background] of [
        ["light", LIGHT_BACKGROUND],
        ["dark", DARK_BACKGROUND],
    ]) {
        it(`follows the system's ${colorScheme} appearance with the system theme`, async () => {
            const { page, context, console } = await openAbout({ colorScheme, scenario: { settings: settings() } });
            await page.getByLabel("Application Theme").waitFor();
            assert.equal(await rootAttr(page, "data-theme"), null);
            assert.equal(await rootAttr(page, "data-platform"), "linux");
            assert.equal(await tokenColor(page, "--color-background"), background);
            assert.deepEqual(console.filter((m) => m.type === "error" || m.type === "pageerror"), []);
            await context.close();
        });
    }

    it("starts with the stored theme and switches to the settings' theme", async () => {
        const { page, context } = await openAbout({
            colorScheme: "light",
            storedTheme: "light",
            scenario: { settings: settings({ theme: "dark" }) },
        });
        await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
        assert.equal(await tokenColor(page, "--color-background"), DARK_BACKGROUND);
        assert.equal(await page.evaluate(() => localStorage.getItem("tarvo.theme")), "dark");
        await context.close();
    });

    it("forces light colours over a dark system appearance", async () => {
        const { page, context } = await openAbout({
            colorScheme: "dark",
            scenario: { settings: settings({ theme: "light" }) },
        });
        await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
        assert.equal(await tokenColor(page, "--color-background"), LIGHT_BACKGROUND);
        await context.close();
    });

    it("shows Arabic right to left", async () => {
        const { page, context } = await openAbout({ scenario: { settings: settings({ app_language: "ar" }) } });
        await page.getByLabel("سمة التطبيق").waitFor();
        assert.equal(await rootAttr(page, "dir"), "rtl");
        assert.equal(await rootAttr(page, "lang"), "ar");
        assert.equal(await page.getByLabel("لغة التطبيق").textContent(), "العربية (Arabic)");
        await context.close();
    });

    it("applies a chosen theme before the core answers and stores it", async () => {
        const { page, context, calls } = await openAbout({
            scenario: { settings: settings({ theme: "light" }), delayMs: { change_theme_setting: 1500 } },
        });
        await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
        await choose(page, "Application Theme", "Dark");
        assert.equal(await rootAttr(page, "data-theme"), "dark");
        assert.deepEqual(await calls("change_theme_setting"), [{ theme: "dark" }]);
        await context.close();
    });

    it("returns a failed choice to the stored value and reports it", async () => {
        const { page, context, console } = await openAbout({
            scenario: { settings: settings({ theme: "light" }), fault: { change_theme_setting: "host closed" } },
        });
        const select = page.getByLabel("Application Theme");
        await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
        await choose(page, "Application Theme", "Dark");
        await page.waitForFunction((button) => button.textContent === "Light", await select.elementHandle());
        // The colours the user chose stay; only the setting shows what is stored.
        assert.equal(await rootAttr(page, "data-theme"), "dark");
        assert.ok(console.some((m) => m.type === "error" && m.text.startsWith("Failed to update setting theme:")));
        await context.close();
    });

    it("switches the interface language at once and stores the code", async () => {
        const { page, context, calls } = await openAbout({ scenario: { settings: settings() } });
        await choose(page, "Application Language", "Deutsch (German)");
        await page.getByLabel("Erscheinungsbild").waitFor();
        assert.deepEqual(await calls("change_app_language_setting"), [{ language: "de" }]);
        await context.close();
    });
});

describe("overlay page", () => {
    for (const colorScheme of ["light", "dark"]) {
        it(`loads in the ${colorScheme} appearance and follows theme changes`, async () => {
            const { page, context, console } = await harness.open("/src/overlay/index.html", {
                colorScheme,
                scenario: { settings: settings() },
            });
            await page.locator("#overlay-root").waitFor({ state: "attached" });
            const expected = colorScheme === "dark" ? DARK_BACKGROUND : LIGHT_BACKGROUND;
            assert.equal(await tokenColor(page, "--color-background"), expected);
            assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgba(0, 0, 0, 0)");
            await page.waitForFunction(() => window.__FAKE_CORE__.listenerCount("theme-changed") === 1);
            const other = colorScheme === "dark" ? "light" : "dark";
            await page.evaluate((theme) => window.__FAKE_CORE__.emit("theme-changed", theme), other);
            assert.equal(await rootAttr(page, "data-theme"), other);
            assert.equal(await tokenColor(page, "--color-background"), other === "dark" ? DARK_BACKGROUND : LIGHT_BACKGROUND);
            assert.deepEqual(console.filter((m) => m.type === "error" || m.type === "pageerror"), []);
            await context.close();
        });
    }

    it("takes the interface direction from the settings", async () => {
        const { page, context } = await harness.open("/src/overlay/index.html", {
            scenario: { settings: settings({ app_language: "ar" }) },
        });
        await page.waitForFunction(() => document.documentElement.dir === "rtl");
        assert.equal(await rootAttr(page, "lang"), "ar");
        await context.close();
    });
});
