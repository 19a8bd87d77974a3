import { describe, expect, it } from "vitest";
import { formatPlaybackTime, playbackProgress } from "./playback";

describe("the recording player's arithmetic", () => {
    it.each([
        [0, "0:00"],
        [59.99, "0:59"],
        [75.4, "1:15"],
        [725, "12:05"],
        [Number.POSITIVE_INFINITY, "0:00"],
        [Number.NaN, "0:00"],
    ])("shows %s s as %s", (seconds, label) => expect(formatPlaybackTime(seconds)).toBe(label));

    it.each([
        [1, 0, 0],
        [1, Number.NaN, 0],
        [2.5, 10, 25],
        [9.95, 10, 100],
        [12, 10, 100],
        [-1, 10, 0],
    ])("fills %s of %s s to %s%%", (current, duration, percent) =>
        expect(playbackProgress(current, duration)).toBe(percent),
    );
});
