import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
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

describe("the language and theme rows", () => {
    it("offers every interface language by native and English name, selecting the resolved setting", async () => {
        render(<AppLanguageSelector />);
        const select = (await screen.findByLabelText("Application Language")) as HTMLSelectElement;
        await waitFor(() => expect(select.value).toBe("de"));
        expect(select.options).toHaveLength(26);
        const german = [...select.options].find((o) => o.value === "de");
        expect([german?.textContent, german?.lang]).toEqual(["Deutsch (German)", "de"]);
    });

    it("switches the page's language at once and stores the chosen code", async () => {
        render(<AppLanguageSelector />);
        const select = await screen.findByLabelText("Application Language");
        await waitFor(() => expect((select as HTMLSelectElement).value).toBe("de"));
        fireEvent.change(select, { target: { value: "ar" } });
        expect(i18n.language).toBe("ar");
        expect(document.documentElement.dir).toBe("rtl");
        await waitFor(() => expect(core.callsOf("change_app_language_setting")).toEqual([{ language: "ar" }]));
        await act(() => i18n.changeLanguage("en"));
    });

    it("applies a chosen theme before the core answers", async () => {
        render(<ThemeSelector />);
        const select = (await screen.findByLabelText("Application Theme")) as HTMLSelectElement;
        await waitFor(() => expect(select.value).toBe("light"));
        fireEvent.change(select, { target: { value: "dark" } });
        expect(document.documentElement.dataset.theme).toBe("dark");
        expect(select.value).toBe("dark");
        await waitFor(() => expect(core.callsOf("change_theme_setting")).toEqual([{ theme: "dark" }]));
    });
});
