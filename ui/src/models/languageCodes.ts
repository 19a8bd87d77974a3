// Language codes as the model pages compare them: trimmed, lower case, without a region, with the
// legacy codes read as their current ones.
const LEGACY_CODES: Record<string, string> = { tl: "fil", no: "nb", iw: "he", jw: "jv" };

export function normalizeLanguageCode(code: string): string {
    const base = code.trim().toLowerCase().split("-")[0] ?? "";
    return LEGACY_CODES[base] ?? base;
}

// The distinct normalised codes of a list, in first-seen order.
export function distinctLanguages(codes: readonly string[]): string[] {
    return [...new Set(codes.map(normalizeLanguageCode))];
}

type HasLanguages = { languages: readonly string[] };

// The model's own spelling of a language: an exact (trimmed, case-insensitive) match first, else the
// entry with the same normalised code.
export function modelLanguageCode(model: HasLanguages, code: string): string | undefined {
    const wanted = code.trim().toLowerCase();
    const exact = model.languages.find((entry) => entry.trim().toLowerCase() === wanted);
    if (exact !== undefined) return exact;
    const normalised = normalizeLanguageCode(code);
    return model.languages.find((entry) => normalizeLanguageCode(entry) === normalised);
}

export function supportsLanguage(model: HasLanguages, code: string): boolean {
    return modelLanguageCode(model, code) !== undefined;
}
