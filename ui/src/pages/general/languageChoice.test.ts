import { describe, expect, it } from "vitest";
import type { AutoUnavailableReason, LanguageStatus } from "../../bindings";
import { languageDisplayName } from "../../languages/spokenLanguages";
import { autoNote, effectiveLanguage, languageCandidates, languageOptions } from "./languageChoice";
import { shownChannel } from "./ChannelSelector";
import { showsChineseScript } from "./ChineseScriptRow";

const t = (key: string, options?: Record<string, unknown>) => (options?.languages ? `${key}:${options.languages}` : key);
const list = (codes: string[]) => codes.join("+");

describe("language row", () => {
    it.each<[LanguageStatus | null, string | undefined, string]>([
        [null, undefined, "auto"],
        [null, "de", "de"],
        [{ kind: "auto" }, "de", "auto"],
        [{ kind: "detector_missing", fallback: "fr" }, "auto", "fr"],
        [{ kind: "selected", language: "en" }, "auto", "en"],
        [{ kind: "auto_unavailable", language: "de", reason: { kind: "one_language" } }, "auto", "de"],
    ])("the effective language of %j with %s stored is %s", (status, stored, shown) => {
        expect(effectiveLanguage(status, stored)).toBe(shown);
    });

    it("notes why Auto is not available", () => {
        const unavailable = (reason: AutoUnavailableReason) =>
            autoNote({ kind: "auto_unavailable", language: "en", reason }, t, list);
        expect(unavailable({ kind: "one_language" })).toBe("settings.general.language.oneLanguage");
        expect(unavailable({ kind: "no_match" })).toBe("settings.general.language.noMatch");
        expect(unavailable({ kind: "undetectable", languages: ["yue", "en"] })).toBe("settings.general.language.undetectable:yue+en");
        expect(autoNote({ kind: "detector_missing", fallback: "en" }, t, list)).toBe("settings.general.language.detectorMissing");
        expect(autoNote({ kind: "auto" }, t, list)).toBeNull();
    });

    it("puts the user's languages first and keeps Auto only for a search inside its word", () => {
        const candidates = languageCandidates(["en", "fr", "de", "es"], ["es", "de"]);
        expect(candidates.map((e) => e.code).slice(0, 2)).toEqual(["es", "de"]);
        const name = (code: string) => languageDisplayName(code, "en");
        const values = (query: string, note: string | null = null) =>
            languageOptions(query, candidates, "en", "Auto", note, name).map((o) => `${o.value}${o.disabled ? "!" : ""}`);
        expect(values("")[0]).toBe("auto");
        expect(values(" au ")).toContain("auto");
        expect(values("fr")).toEqual(["fr"]);
        expect(values("", "note")[0]).toBe("auto!");
        expect(values("zzz")).toEqual([]);
    });

    it("shows a stored channel beyond the count as the average", () => {
        expect(shownChannel(undefined, 2)).toBe("average");
        expect(shownChannel(null, 2)).toBe("average");
        expect(shownChannel(1, 2)).toBe("1");
        expect(shownChannel(3, 2)).toBe("average");
    });

    it("shows the Chinese script row for Chinese or a chosen script", () => {
        expect(showsChineseScript(["en", "yue"], null)).toBe(true);
        expect(showsChineseScript(["en"], "as_transcribed")).toBe(false);
        expect(showsChineseScript(["en"], "simplified")).toBe(true);
    });
});
