// The page's colour theme: an attribute on the root element, remembered in local storage so the next
// start shows the right colours before the settings arrive.
import { commands, type Theme } from "../bindings";

export const THEMES: readonly Theme[] = ["system", "light", "dark"];
export const THEME_STORAGE_KEY = "tarvo.theme";

const isTheme = (value: unknown): value is Theme => THEMES.includes(value as Theme);

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
    if (theme === "system") root.removeAttribute("data-theme");
    else root.setAttribute("data-theme", theme);
    try {
        localStorage.setItem(THEME_STORAGE_KEY, theme);
    } catch {
        // Storage may be unavailable; the theme still applies for this page's life.
    }
}

export function storedTheme(): Theme {
    try {
        const value = localStorage.getItem(THEME_STORAGE_KEY);
        return isTheme(value) ? value : "system";
    } catch {
        return "system";
    }
}

export async function syncThemeFromSettings(): Promise<void> {
    try {
        const answer = await commands.getAppSettings();
        if (answer.status === "ok") applyTheme(answer.data.theme ?? "system");
    } catch (fault) {
        console.warn("Failed to sync theme from settings:", fault);
    }
}

// Both pages, before their first render.
export function startTheme(): void {
    applyTheme(storedTheme());
    void syncThemeFromSettings();
}
