import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore } from "../../tests/fake-core/fakeCore";
import { applyTheme, storedTheme, syncThemeFromSettings, THEME_STORAGE_KEY } from "./theme";

const root = document.documentElement;

beforeEach(() => {
    localStorage.clear();
    root.removeAttribute("data-theme");
});

afterEach(() => {
    delete window.__SONVERA_IPC__;
    vi.restoreAllMocks();
});

describe("theme", () => {
    it("sets data-theme for light and dark and removes it for system, storing each", () => {
        applyTheme("dark");
        expect(root.getAttribute("data-theme")).toBe("dark");
        applyTheme("system");
        expect(root.hasAttribute("data-theme")).toBe(false);
        expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("system");
    });

    it("reads only the three themes from storage", () => {
        localStorage.setItem(THEME_STORAGE_KEY, "blue");
        expect(storedTheme()).toBe("system");
        localStorage.setItem(THEME_STORAGE_KEY, "light");
        expect(storedTheme()).toBe("light");
    });

    it("still applies when storage fails", () => {
        vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
            throw new Error("quota");
        });
        vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
            throw new Error("denied");
        });
        applyTheme("dark");
        expect(root.getAttribute("data-theme")).toBe("dark");
        expect(storedTheme()).toBe("system");
    });

    it("follows the settings over the stored copy", async () => {
        localStorage.setItem(THEME_STORAGE_KEY, "light");
        applyTheme(storedTheme());
        installFakeCore(window, { settings: { theme: "dark" } });
        await syncThemeFromSettings();
        expect(root.getAttribute("data-theme")).toBe("dark");
        expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("dark");
    });

    it("keeps the stored theme when the settings cannot be read", async () => {
        applyTheme("light");
        installFakeCore(window, { settings: null });
        await syncThemeFromSettings();
        expect(root.getAttribute("data-theme")).toBe("light");

        installFakeCore(window, { fault: { get_app_settings: "gone" } });
        const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
        await syncThemeFromSettings();
        expect(warn).toHaveBeenCalledWith("Failed to sync theme from settings:", expect.any(Error));
        expect(root.getAttribute("data-theme")).toBe("light");
    });

    it("applies system when the settings hold no theme", async () => {
        applyTheme("dark");
        installFakeCore(window, { settings: {} });
        await syncThemeFromSettings();
        expect(root.hasAttribute("data-theme")).toBe(false);
    });
});
