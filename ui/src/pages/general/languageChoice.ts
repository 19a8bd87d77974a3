// What the language row shows for a language status: the effective language, the note on Auto and
// the options for a search text.
import type { LanguageStatus } from "../../bindings";
import { normalizeLanguageCode } from "../../models/languageCodes";
import { searchLanguages, sortByLanguageList, spokenLanguageList, type LanguageEntry } from "../../languages/spokenLanguages";

type Translate = (key: string, options?: Record<string, unknown>) => string;

export function effectiveLanguage(status: LanguageStatus | null, stored: string | null | undefined): string {
    if (!status) return normalizeLanguageCode(stored || "auto");
    switch (status.kind) {
        case "auto":
            return "auto";
        case "detector_missing":
            return normalizeLanguageCode(status.fallback);
        default:
            return normalizeLanguageCode(status.language);
    }
}

export function autoNote(
    status: LanguageStatus | null,
    t: Translate,
    listOf: (codes: string[]) => string,
): string | null {
    if (status?.kind === "detector_missing") return t("settings.general.language.detectorMissing");
    if (status?.kind !== "auto_unavailable") return null;
    switch (status.reason.kind) {
        case "one_language":
            return t("settings.general.language.oneLanguage");
        case "no_match":
            return t("settings.general.language.noMatch");
        case "undetectable":
            return t("settings.general.language.undetectable", {
                languages: listOf(status.reason.languages.map(normalizeLanguageCode)),
            });
    }
}

// The model's languages, the user's own first in the user's order.
export function languageCandidates(supported: readonly string[], spoken: readonly string[]): LanguageEntry[] {
    const all = supported.length > 0 ? sortByLanguageList(supported) : [...spokenLanguageList];
    const mine = spoken.map(normalizeLanguageCode);
    const rank = (code: string) => {
        const at = mine.indexOf(code);
        return at === -1 ? mine.length : at;
    };
    return all.map((entry, index) => ({ entry, index })).sort((a, b) => rank(a.entry.code) - rank(b.entry.code) || a.index - b.index).map((x) => x.entry);
}

export type LanguageOption = { value: string; label: string; disabled: boolean };

export function languageOptions(
    query: string,
    candidates: readonly LanguageEntry[],
    uiLanguage: string,
    autoWord: string,
    note: string | null,
    nameOf: (code: string) => string,
): LanguageOption[] {
    const wanted = query.trim().toLowerCase();
    const options: LanguageOption[] = [];
    if (autoWord.toLowerCase().includes(wanted)) options.push({ value: "auto", label: autoWord, disabled: note !== null });
    for (const entry of searchLanguages(query, uiLanguage, candidates))
        options.push({ value: entry.code, label: nameOf(entry.code), disabled: false });
    return options;
}
