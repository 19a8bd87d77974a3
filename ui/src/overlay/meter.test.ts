import { describe, expect, it } from "vitest";
import { barHeight, formatElapsed, smoothLevels } from "./meter";

describe("the overlay's meter", () => {
    it.each([
        [0, 3],
        [1, 18],
        [0.5, 3 + Math.pow(0.5, 0.7) * 15],
        [4, 18],
        [-1, 3],
    ])("draws level %s as a %s px bar", (level, height) => expect(barHeight(level)).toBeCloseTo(height, 5));

    it("smooths toward the new levels and lets missing or bad entries decay", () => {
        const start = Array.from({ length: 16 }, () => 1);
        const next = smoothLevels(start, [1, 0.5, null, "x", Number.NaN, ...Array(20).fill(1)]);
        expect(next).toHaveLength(16);
        expect(next.slice(0, 5)).toEqual([1, 0.85, 0.7, 0.7, 0.7]);
        const short = smoothLevels(start, [1, 1, 1, 1, 1]);
        expect(short.slice(4, 7)).toEqual([1, 0.7, 0.7]);
    });

    it.each([
        [0, "0:00"],
        [59, "0:59"],
        [75, "1:15"],
        [725, "12:05"],
    ])("shows %s s as %s", (seconds, text) => expect(formatElapsed(seconds)).toBe(text));
});
