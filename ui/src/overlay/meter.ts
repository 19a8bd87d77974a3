// The overlay's level meter and timer arithmetic.

export const LEVEL_COUNT = 16;
export const BAR_COUNT = 9;

// Each event pulls every level 30% of the way to its new value; entries that are missing, zero or not
// numbers count as silence, so those levels decay.
export function smoothLevels(levels: readonly number[], incoming: readonly unknown[]): number[] {
    return levels.slice(0, LEVEL_COUNT).map((level, i) => {
        const value = incoming[i];
        const v = typeof value === "number" && Number.isFinite(value) && value !== 0 ? value : 0;
        return 0.7 * level + 0.3 * v;
    });
}

export function barHeight(level: number): number {
    return Math.max(3, Math.min(18, 3 + Math.pow(Math.max(0, level), 0.7) * 15));
}

export function formatElapsed(seconds: number): string {
    return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}
