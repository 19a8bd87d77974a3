// The custom-word field's cleaning: no angle brackets or straight quotes, single spaces.
export const MAX_CUSTOM_WORD_LENGTH = 50;

export function cleanCustomWord(text: string): string {
    return text.replace(/[<>"']/g, "").replace(/\s+/g, " ").trim();
}

export function canAddCustomWord(cleaned: string): boolean {
    return cleaned !== "" && [...cleaned].length <= MAX_CUSTOM_WORD_LENGTH;
}
