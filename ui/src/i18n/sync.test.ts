import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore } from "../../tests/fake-core/fakeCore";
import i18n, { syncLanguageFromSettings } from ".";

beforeEach(async () => {
    await i18n.changeLanguage("en");
});

afterEach(() => {
    delete window.__SONVERA_IPC__;
    vi.restoreAllMocks();
});

describe("syncLanguageFromSettings", () => {
    it("switches to the interface language the setting resolves to", async () => {
        installFakeCore(window, { settings: { app_language: "de-DE" }, osLocale: "ja-JP" });
        await syncLanguageFromSettings();
        expect(i18n.language).toBe("de");
        expect(document.documentElement.lang).toBe("de");
    });

    it("stays in English for an unknown setting without asking the OS", async () => {
        const core = installFakeCore(window, { settings: { app_language: "fi-FI" }, osLocale: "ja-JP" });
        await syncLanguageFromSettings();
        expect(i18n.language).toBe("en");
        expect(core.callsOf("plugin:os|locale")).toHaveLength(0);
    });

    it.each([
        ["an empty setting", { settings: { app_language: "" }, osLocale: "ja-JP" }],
        ["unreadable settings", { settings: null, osLocale: "ja-JP" }],
    ])("falls back to the OS locale with %s", async (_, scenario) => {
        installFakeCore(window, scenario);
        await syncLanguageFromSettings();
        expect(i18n.language).toBe("ja");
    });

    it("warns and keeps the language on a fault", async () => {
        installFakeCore(window, { fault: { get_app_settings: "gone" } });
        const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
        await syncLanguageFromSettings();
        expect(i18n.language).toBe("en");
        expect(warn).toHaveBeenCalledWith("Failed to sync language from settings:", expect.any(Error));
    });
});

describe("language attributes and plurals", () => {
    it("sets rtl for Arabic and back to ltr for English", async () => {
        await i18n.changeLanguage("ar");
        expect([document.documentElement.dir, document.documentElement.lang]).toEqual(["rtl", "ar"]);
        await i18n.changeLanguage("en");
        expect([document.documentElement.dir, document.documentElement.lang]).toEqual(["ltr", "en"]);
    });

    it("chooses the plural form by the language's rules", async () => {
        const t = (count: number) => i18n.t("secureInput.blockedNoCulprit", { count });
        expect([t(1), t(0), t(2)]).toEqual([
            "macOS is temporarily blocking 1 shortcut",
            "macOS is temporarily blocking 0 shortcuts",
            "macOS is temporarily blocking 2 shortcuts",
        ]);
        await i18n.changeLanguage("ru");
        expect([t(1), t(3), t(5), t(21)]).toEqual([
            "macOS временно блокирует 1 сочетание клавиш",
            "macOS временно блокирует 3 сочетания клавиш",
            "macOS временно блокирует 5 сочетаний клавиш",
            "macOS временно блокирует 21 сочетание клавиш",
        ]);
    });

    it("falls back to English for a text the language lacks", async () => {
        i18n.addResource("en", "translation", "common.fallbackProbe", "English only");
        await i18n.changeLanguage("de");
        expect(i18n.t("common.fallbackProbe")).toBe("English only");
        expect(i18n.t("common.missingEverywhere", { defaultValue: "" })).toBe("");
    });
});
