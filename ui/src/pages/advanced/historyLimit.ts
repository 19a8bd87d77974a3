// The history limit a typed text stands for: a decimal whole number of 0 or more, else none.
export function parseHistoryLimit(text: string): number | null {
    const trimmed = text.trim();
    return /^\d+$/.test(trimmed) ? Number(trimmed) : null;
}
