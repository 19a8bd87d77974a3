// Interface languages: the metadata of every locale we ship, and how a locale tag maps onto one.

export type Direction = "ltr" | "rtl";

export type InterfaceLanguage = {
    code: string;
    name: string;
    nativeName: string;
    priority?: number;
    direction: Direction;
};

type LanguageMeta = Omit<InterfaceLanguage, "code" | "direction">;

const META: Record<string, LanguageMeta> = {
    en: { name: "English", nativeName: "English", priority: 1 },
    zh: { name: "Simplified Chinese", nativeName: "简体中文", priority: 2 },
    "zh-TW": { name: "Traditional Chinese", nativeName: "繁體中文", priority: 3 },
    es: { name: "Spanish", nativeName: "Español", priority: 4 },
    fr: { name: "French", nativeName: "Français", priority: 5 },
    de: { name: "German", nativeName: "Deutsch", priority: 6 },
    ja: { name: "Japanese", nativeName: "日本語", priority: 7 },
    ko: { name: "Korean", nativeName: "한국어", priority: 8 },
    vi: { name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9 },
    pl: { name: "Polish", nativeName: "Polski", priority: 10 },
    it: { name: "Italian", nativeName: "Italiano", priority: 11 },
    ru: { name: "Russian", nativeName: "Русский", priority: 12 },
    uk: { name: "Ukrainian", nativeName: "Українська", priority: 13 },
    pt: { name: "Portuguese", nativeName: "Português", priority: 14 },
    cs: { name: "Czech", nativeName: "Čeština", priority: 15 },
    tr: { name: "Turkish", nativeName: "Türkçe", priority: 16 },
    ar: { name: "Arabic", nativeName: "العربية", priority: 17 },
    he: { name: "Hebrew", nativeName: "עברית", priority: 18 },
    sv: { name: "Swedish", nativeName: "Svenska", priority: 19 },
    bg: { name: "Bulgarian", nativeName: "Български", priority: 20 },
    nl: { name: "Dutch", nativeName: "Nederlands", priority: 21 },
    ne: { name: "Nepali", nativeName: "नेपाली", priority: 22 },
    hi: { name: "Hindi", nativeName: "हिन्दी", priority: 23 },
    da: { name: "Danish", nativeName: "Dansk", priority: 24 },
    ca: { name: "Catalan", nativeName: "Català", priority: 25 },
    id: { name: "Indonesian", nativeName: "Bahasa Indonesia", priority: 26 },
};

export function textDirection(code: string): Direction {
    const base = code.split("-")[0].toLowerCase();
    return base === "ar" || base === "he" ? "rtl" : "ltr";
}

function compareLanguages(a: InterfaceLanguage, b: InterfaceLanguage): number {
    if (a.priority !== undefined && b.priority !== undefined) return a.priority - b.priority;
    if (a.priority !== undefined) return -1;
    if (b.priority !== undefined) return 1;
    return a.name.localeCompare(b.name, "en");
}

export function buildLanguageList(codes: string[]): InterfaceLanguage[] {
    return codes
        .map((code) => ({ code, ...(META[code] ?? { name: code, nativeName: code }), direction: textDirection(code) }))
        .sort(compareLanguages);
}

export function resolveUiLanguage(tag: string | null | undefined, languages: InterfaceLanguage[]): string | null {
    if (!tag) return null;
    const lowered = tag.toLowerCase().replaceAll("_", "-");
    const parts = lowered.split("-");
    const base = parts[0];
    const hant = parts.includes("hant");
    const hans = parts.includes("hans");
    const traditionalRegion = parts.some((p) => p === "tw" || p === "hk" || p === "mo");

    const byCode = (code: string) => languages.find((l) => l.code.toLowerCase() === code)?.code ?? null;
    const exact = byCode(lowered);
    if (exact) return exact;

    let candidate = base;
    if (base === "zh" && (hant || (traditionalRegion && !hans))) candidate = "zh-tw";
    else if (base === "yue") candidate = hans ? "zh" : "zh-tw";
    return byCode(candidate);
}

const CJK = /[\p{Script=Han}\p{Script=Hangul}\p{Script=Hiragana}\p{Script=Katakana}]/u;

export function cjkFontClass(text: string): string | undefined {
    return CJK.test(text) ? "font-cjk-subset" : undefined;
}

export function applyLanguageAttributes(code: string, root: HTMLElement = document.documentElement): void {
    root.dir = textDirection(code);
    root.lang = code;
}
