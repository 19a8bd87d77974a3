import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import "../i18n";
import type { CatalogModel } from "../models/catalogTypes";
import { LanguageChipField, LanguageOptionGrid, useLanguagePicker } from "./LanguagePicker";
import {
    buildSpokenLanguageList,
    defaultSpokenLanguages,
    languageDisplayName,
    languageNativeName,
    searchLanguages,
    sortByLanguageList,
    spokenLanguageList,
} from "./spokenLanguages";

const asr = (languages: string[], role = "asr") => ({ languages, role }) as CatalogModel;

describe("spoken language list", () => {
    it("counts each model once per language and orders by count, then English name", () => {
        const list = buildSpokenLanguageList([
            asr(["de", "en", "EN-us"]),
            asr(["fr", "en"]),
            asr(["de"]),
            asr(["ja", "en"], "langid"),
        ]);
        expect(list.map((e) => e.code)).toEqual(["en", "de", "fr"]);
        expect(list[1]).toEqual({ code: "de", native: "Deutsch" });
    });

    it("names languages in themselves, upper-casing cased scripts only", () => {
        expect(languageNativeName("fr")).toBe("Français");
        expect(languageNativeName("ru")).toBe("Русский");
        expect(languageNativeName("ja")).toBe("日本語");
        expect(languageDisplayName("nb", "en")).toBe(languageDisplayName("no", "en"));
        expect(languageDisplayName("de", "fr")).toBe("allemand");
    });

    it("puts a model's languages in list order with unknown ones last", () => {
        const [first, second] = spokenLanguageList;
        const codes = sortByLanguageList(["qq", second!.code, first!.code]).map((e) => e.code);
        expect(codes).toEqual([first!.code, second!.code, "qq"]);
    });
});

describe("search", () => {
    const list = [
        { code: "en", native: "English" },
        { code: "zh", native: "中文" },
        { code: "de", native: "Deutsch" },
        { code: "ms", native: "Melayu" },
    ];

    it("finds through aliases and ranks names that begin with the query first", () => {
        expect(searchLanguages("mandarin", "en", list).map((e) => e.code)).toEqual(["zh"]);
        // "lay" is inside Melayu only; "ma" begins "malaysian" (ms) and "mandarin" (zh).
        expect(searchLanguages("lay", "en", list).map((e) => e.code)).toEqual(["ms"]);
        expect(searchLanguages("  ", "en", list)).toEqual(list);
    });

    it("ranks a prefix match before a contained match, keeping list order within a rank", () => {
        const withAlbanian = [...list, { code: "sq", native: "Shqip" }];
        // "sh" begins Shqip and is inside English.
        expect(searchLanguages("sh", "en", withAlbanian).map((e) => e.code)).toEqual(["sq", "en"]);
    });
});

describe("default spoken languages", () => {
    it.each([
        [{ languages: ["de", "en"] }, "fr-FR", ["de", "en"]],
        [{ languages: [] }, "fr-FR", ["fr", "en"]],
        [undefined, "en-US", ["en"]],
        [undefined, "", ["en"]],
        [undefined, "qq_QQ", ["en"]],
    ])("system %j, view %s gives %j", (system, view, expected) =>
        expect(defaultSpokenLanguages(system, view)).toEqual(expected),
    );
});

function Picker({ initial, keepOne = false }: { initial: string[]; keepOne?: boolean }) {
    const [languages, setLanguages] = useState(initial);
    const picker = useLanguagePicker({ languages, onChange: setLanguages, keepOne });
    return (
        <>
            <LanguageChipField picker={picker} />
            <LanguageOptionGrid picker={picker} emptyText="nothing" />
            <output data-testid="chosen">{languages.join(",")}</output>
        </>
    );
}

// The picker renders the whole language grid; under a loaded machine that takes seconds.
describe("picker", { timeout: 20000 }, () => {
    it("adds the first available match on Enter and clears the query", () => {
        render(<Picker initial={["en"]} />);
        const input = screen.getByLabelText("Search languages");
        fireEvent.change(input, { target: { value: "deut" } });
        fireEvent.keyDown(input, { key: "Enter" });
        expect(screen.getByTestId("chosen").textContent).toBe("en,de");
        expect((input as HTMLInputElement).value).toBe("");
        fireEvent.keyDown(input, { key: "Enter" });
        expect(screen.getByTestId("chosen").textContent).toBe("en,de");
    });

    it("removes the last language with Backspace, but never the last one with keepOne", () => {
        render(<Picker initial={["en", "de"]} keepOne />);
        const input = screen.getByLabelText("Search languages");
        fireEvent.keyDown(input, { key: "Backspace" });
        expect(screen.getByTestId("chosen").textContent).toBe("en");
        fireEvent.keyDown(input, { key: "Backspace" });
        expect(screen.getByTestId("chosen").textContent).toBe("en");
        expect(screen.queryByRole("button", { name: /Remove/ })).toBeNull();
    });

    it("says a searched language is already added instead of showing an empty grid", () => {
        render(<Picker initial={["de"]} />);
        fireEvent.change(screen.getByLabelText("Search languages"), { target: { value: "deutsch" } });
        expect(screen.getByText("German is already added.")).toBeTruthy();
    });

    it("removes a chip by its button", () => {
        render(<Picker initial={["en", "de"]} />);
        fireEvent.click(screen.getByRole("button", { name: "Remove German" }));
        expect(screen.getByTestId("chosen").textContent).toBe("en");
    });

    it("moves the suggestion to the front while the query is empty", () => {
        const { result } = renderHook(() =>
            useLanguagePicker({ languages: [], onChange: () => undefined, suggestion: "fr" }),
        );
        expect(result.current.available[0]?.code).toBe("fr");
        act(() => result.current.setQuery("a"));
        expect(result.current.matches[0]?.code).not.toBe(undefined);
    });
});
