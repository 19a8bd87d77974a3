// The live-log row's two bounded lists: pending entries filled by the listener, shown entries filled
// from them on each tick.
export const LOG_LIMIT = 1000;

export type LogEntry = { id: number; level: number; time: string; message: string };

export function newestOf<T>(list: T[], limit = LOG_LIMIT): T[] {
    return list.length > limit ? list.slice(list.length - limit) : list;
}

export function clockTime(date: Date): string {
    return [date.getHours(), date.getMinutes(), date.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

export type LevelStyle = { tag: string; tagClass: string; messageClass: string };

const LEVELS: Record<number, LevelStyle> = {
    1: { tag: "TRACE", tagClass: "text-ink-3", messageClass: "text-ink-3" },
    2: { tag: "DEBUG", tagClass: "text-ink-2", messageClass: "text-text" },
    3: { tag: "INFO", tagClass: "text-moss", messageClass: "text-text" },
    4: { tag: "WARN", tagClass: "text-warning", messageClass: "text-warning" },
    5: { tag: "ERROR", tagClass: "text-error", messageClass: "text-error" },
};
const OTHER: LevelStyle = { tag: "LOG", tagClass: "text-ink-3", messageClass: "text-text" };

export const levelStyle = (level: number): LevelStyle => LEVELS[level] ?? OTHER;

export function copyText(entries: readonly LogEntry[]): string {
    return entries.map((e) => `${e.time} ${levelStyle(e.level).tag} ${e.message}`).join("\n");
}
