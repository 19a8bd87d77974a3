// The history list as plain data: pages appended without repeats, and the core's live updates.
import type { HistoryEntry, HistoryUpdatePayload } from "../bindings";

export const HISTORY_PAGE_SIZE = 30;

// A later page may repeat entries that arrived live in the meantime; only new ids are added.
export function appendPage(list: readonly HistoryEntry[], page: readonly HistoryEntry[]): HistoryEntry[] {
    const listed = new Set(list.map((entry) => entry.id));
    return [...list, ...page.filter((entry) => !listed.has(entry.id))];
}

// Deletes and toggles are this page's own doing and already applied locally.
export function applyHistoryUpdate(list: readonly HistoryEntry[], update: HistoryUpdatePayload): readonly HistoryEntry[] {
    if (update.action === "added") return [update.entry, ...list.filter((entry) => entry.id !== update.entry.id)];
    if (update.action === "updated") {
        if (!list.some((entry) => entry.id === update.entry.id)) return list;
        return list.map((entry) => (entry.id === update.entry.id ? update.entry : entry));
    }
    return list;
}

export function formatHistoryTimestamp(timestamp: number | string, language: string): string {
    const raw = String(timestamp);
    try {
        const date = new Date(Number.parseInt(raw, 10) * 1000);
        if (Number.isNaN(date.getTime())) return raw;
        return new Intl.DateTimeFormat(language, {
            year: "numeric",
            month: "long",
            day: "numeric",
            hour: "2-digit",
            minute: "2-digit",
        }).format(date);
    } catch (fault) {
        console.error("Failed to format date:", fault);
        return raw;
    }
}
