import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeAll, describe, expect, it } from "vitest";
import { installFakeCore, type FakeCore } from "../../tests/fake-core/fakeCore";
import i18n from "../i18n";
import { AppLanguageSelector } from "./AppLanguageSelector";
import { ThemeSelector } from "./ThemeSelector";

let core: FakeCore;

beforeAll(() => {
    core = installFakeCore(window, {
        settings: { theme: "light", app_language: "de-DE" },
        delayMs: { change_theme_setting: 30 },
    });
});

const openMenu = async (label: string, shown: string) => {
    const button = await screen.findByRole("button", { name: label });
    await waitFor(() => expect(button.textContent).toBe(shown));
    fireEvent.click(button);
    return within(screen.getByRole("listbox"));
};

describe("the language and theme rows", () => {
    it("offers every interface language by native and English name, selecting the resolved setting", async () => {
        render(<AppLanguageSelector />);
        const menu = await openMenu("Application Language", "Deutsch (German)");
        const options = menu.getAllByRole("option");
        expect(options).toHaveLength(26);
        const german = options.find((o) => o.getAttribute("aria-selected") === "true");
        expect([german?.textContent, german?.querySelector("span")?.lang]).toEqual(["Deutsch (German)", "de"]);
    });

    it("switches the page's language at once and stores the chosen code", async () => {
        render(<AppLanguageSelector />);
        const menu = await openMenu("Application Language", "Deutsch (German)");
        fireEvent.click(menu.getByRole("option", { name: "العربية (Arabic)" }));
        expect(i18n.language).toBe("ar");
        expect(document.documentElement.dir).toBe("rtl");
        await waitFor(() => expect(core.callsOf("change_app_language_setting")).toEqual([{ language: "ar" }]));
        await act(() => i18n.changeLanguage("en"));
    });

    it("applies a chosen theme before the core answers", async () => {
        render(<ThemeSelector />);
        const menu = await openMenu("Application Theme", "Light");
        fireEvent.click(menu.getByRole("option", { name: "Dark" }));
        expect(document.documentElement.dataset.theme).toBe("dark");
        expect(screen.getByRole("button", { name: "Application Theme" }).textContent).toBe("Dark");
        await waitFor(() => expect(core.callsOf("change_theme_setting")).toEqual([{ theme: "dark" }]));
    });
});
