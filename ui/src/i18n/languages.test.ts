import { describe, expect, it } from "vitest";
import { LANGUAGES } from ".";
import { buildLanguageList, cjkFontClass, resolveUiLanguage, textDirection } from "./languages";

describe("resolveUiLanguage", () => {
    it.each([
        ["de-DE", "de"],
        ["pt_BR", "pt"],
        ["zh-Hant-TW", "zh-TW"],
        ["zh-HK", "zh-TW"],
        ["zh_TW", "zh-TW"],
        ["zh-Hans-HK", "zh"],
        ["zh-CN", "zh"],
        ["yue", "zh-TW"],
        ["yue-Hans", "zh"],
        ["EN", "en"],
        ["fi-FI", null],
        ["", null],
    ])("%s gives %s", (tag, code) => {
        expect(resolveUiLanguage(tag, LANGUAGES)).toBe(code);
    });
});

describe("language list", () => {
    it("lists all 26 locales in priority order", () => {
        expect(LANGUAGES).toHaveLength(26);
        expect(LANGUAGES.slice(0, 3).map((l) => l.code)).toEqual(["en", "zh", "zh-TW"]);
        expect(LANGUAGES.at(-1)?.code).toBe("id");
        expect(LANGUAGES.filter((l) => l.direction === "rtl").map((l) => l.code)).toEqual(["ar", "he"]);
    });

    it("lists an unknown locale under its code, after those with priorities, by name", () => {
        expect(buildLanguageList(["xx", "fi", "de"]).map((l) => [l.code, l.nativeName])).toEqual([
            ["de", "Deutsch"],
            ["fi", "fi"],
            ["xx", "xx"],
        ]);
    });
});

describe("scripts and direction", () => {
    it("reads the direction from the code's first part", () => {
        expect(textDirection("ar")).toBe("rtl");
        expect(textDirection("HE-il")).toBe("rtl");
        expect(textDirection("en")).toBe("ltr");
    });

    it("marks native names in CJK scripts for the CJK face", () => {
        expect(cjkFontClass("日本語")).toBe("font-cjk-subset");
        expect(cjkFontClass("한국어")).toBe("font-cjk-subset");
        expect(cjkFontClass("Deutsch")).toBeUndefined();
    });
});
