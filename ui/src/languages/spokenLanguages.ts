// The languages a user can say they speak: those the catalog's speech models recognise, most covered
// first, with their names, the search over them and the default suggestion from the system.
import { modelCatalog } from "../models/modelCatalog";
import type { CatalogModel } from "../models/catalogTypes";
import { distinctLanguages, normalizeLanguageCode } from "../models/languageCodes";

export type LanguageEntry = { code: string; native: string };

export const languageAliases: Record<string, string[]> = {
    zh: ["chinese", "mandarin", "putonghua", "guoyu", "普通话", "國語", "汉语", "華語", "中文"],
    yue: ["cantonese", "广东话", "廣東話", "粤语", "粵語"],
    fa: ["farsi"],
    fil: ["tagalog", "pilipino"],
    nb: ["norwegian", "bokmål", "bokmal"],
    ms: ["malaysian", "melayu"],
    id: ["indonesian", "bahasa"],
    he: ["ivrit"],
    hi: ["hindustani"],
    ja: ["nihongo"],
    ko: ["hangul", "hangugeo"],
};

const nameServices = new Map<string, Intl.DisplayNames | null>();
const names = new Map<string, string | undefined>();

function nameService(locales: string[]): Intl.DisplayNames | null {
    const key = locales.join(",");
    if (!nameServices.has(key)) {
        try {
            nameServices.set(key, new Intl.DisplayNames(locales, { type: "language", fallback: "none" }));
        } catch {
            nameServices.set(key, null);
        }
    }
    return nameServices.get(key) ?? null;
}

// Names never change within a page, so each is asked of the platform once.
function displayName(code: string, locales: string[]): string | undefined {
    const key = `${locales.join(",")}|${code}`;
    if (!names.has(key)) {
        let name: string | undefined;
        try {
            name = nameService(locales)?.of(code);
        } catch {
            name = undefined;
        }
        names.set(key, name);
    }
    return names.get(key);
}

export function languageDisplayName(code: string, uiLanguage: string): string {
    return displayName(code === "nb" ? "no" : code, [uiLanguage, "en"]) ?? code;
}

const CASED_SCRIPT = /^[\p{Script=Latin}\p{Script=Cyrillic}\p{Script=Greek}\p{Script=Armenian}]/u;

export function languageNativeName(code: string): string {
    const name = displayName(code, [code]) ?? code;
    if (!CASED_SCRIPT.test(name)) return name;
    const first = String.fromCodePoint(name.codePointAt(0) as number);
    let upper = first;
    try {
        upper = first.toLocaleUpperCase(code);
    } catch {
        upper = first.toUpperCase();
    }
    return upper + name.slice(first.length);
}

const byEnglishName = (a: string, b: string) =>
    languageDisplayName(a, "en").localeCompare(languageDisplayName(b, "en"), "en");

export function buildSpokenLanguageList(models: readonly CatalogModel[]): LanguageEntry[] {
    const counts = new Map<string, number>();
    for (const model of models) {
        if (model.role !== "asr") continue;
        for (const code of distinctLanguages(model.languages)) counts.set(code, (counts.get(code) ?? 0) + 1);
    }
    return [...counts.keys()]
        .sort((a, b) => (counts.get(b) as number) - (counts.get(a) as number) || byEnglishName(a, b))
        .map((code) => ({ code, native: languageNativeName(code) }));
}

export const spokenLanguageList: LanguageEntry[] = buildSpokenLanguageList(modelCatalog.models);
const rankOf = new Map(spokenLanguageList.map((entry, index) => [entry.code, index]));

export function languageEntry(code: string): LanguageEntry {
    const normalised = normalizeLanguageCode(code);
    return spokenLanguageList.find((e) => e.code === normalised) ?? { code: normalised, native: languageNativeName(normalised) };
}

// A model's own languages in the list's order, languages the list lacks last.
export function sortByLanguageList(codes: readonly string[]): LanguageEntry[] {
    const rank = (code: string) => rankOf.get(code) ?? Number.MAX_SAFE_INTEGER;
    return distinctLanguages(codes)
        .sort((a, b) => rank(a) - rank(b) || byEnglishName(a, b))
        .map(languageEntry);
}

export function searchLanguages(
    query: string,
    uiLanguage: string,
    list: readonly LanguageEntry[] = spokenLanguageList,
): LanguageEntry[] {
    const wanted = query.trim().toLowerCase();
    if (wanted === "") return [...list];
    const ranked: Array<{ entry: LanguageEntry; rank: number }> = [];
    for (const entry of list) {
        const words = [
            entry.native,
            languageDisplayName(entry.code, uiLanguage),
            languageDisplayName(entry.code, "en"),
            entry.code,
            ...(languageAliases[entry.code] ?? []),
        ].map((word) => word.toLowerCase());
        if (words.some((word) => word.startsWith(wanted))) ranked.push({ entry, rank: 0 });
        else if (words.some((word) => word.includes(wanted))) ranked.push({ entry, rank: 1 });
    }
    return ranked.sort((a, b) => a.rank - b.rank).map((r) => r.entry);
}

export function formatLanguageList(codes: readonly string[], uiLanguage: string): string {
    const names = codes.map((code) => languageDisplayName(code, uiLanguage));
    try {
        return new Intl.ListFormat(uiLanguage, { style: "long", type: "conjunction" }).format(names);
    } catch {
        return names.join(", ");
    }
}

export function isChineseLanguage(code: string): boolean {
    return code === "zh" || code === "yue";
}

type SystemLanguages = { languages?: string[]; chinese_script?: string | null };

declare global {
    interface Window {
        __TARVO_SYSTEM_LANGUAGES__?: SystemLanguages;
    }
}

// The system's languages as the core gave them, else the web view's language with English.
export function defaultSpokenLanguages(
    system: SystemLanguages | undefined = window.__TARVO_SYSTEM_LANGUAGES__,
    viewLanguage: string | undefined = navigator.language,
): string[] {
    if (system?.languages && system.languages.length > 0) return [...system.languages];
    const code = normalizeLanguageCode((viewLanguage || "en-US").split("_")[0] as string);
    return code !== "en" && rankOf.has(code) ? [code, "en"] : ["en"];
}
