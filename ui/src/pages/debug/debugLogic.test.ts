import { describe, expect, it } from "vitest";
import { diagnosticVerdict } from "./KeyboardDiagnostic";
import { clockTime, copyText, newestOf } from "./logBuffer";

const report = (secure: boolean, key_down: number, flags_changed: number, mouse = 0) => ({
    secure_input_enabled: secure,
    culprit_pid: null,
    culprit_name: null,
    key_down,
    key_up: key_down,
    flags_changed,
    mouse,
    duration_ms: 10000,
});

describe("debug page logic", () => {
    it.each([
        [report(true, 0, 0), "verdictBlocked"],
        [report(false, 0, 3), "verdictSuspicious"],
        [report(false, 0, 0), "verdictNoEvents"],
        [report(false, 0, 0, 2), "verdictOk"],
        [report(true, 5, 1), "verdictOk"],
    ])("judges %j as %s", (r, verdict) => {
        expect(diagnosticVerdict(r)).toBe(verdict);
    });

    it("keeps the newest entries and copies them with level tags", () => {
        expect(newestOf([1, 2, 3, 4], 2)).toEqual([3, 4]);
        expect(clockTime(new Date(2026, 0, 1, 7, 5, 9))).toBe("07:05:09");
        expect(
            copyText([
                { id: 0, level: 3, time: "07:05:09", message: "ready" },
                { id: 1, level: 9, time: "07:05:10", message: "odd" },
            ]),
        ).toBe("07:05:09 INFO ready\n07:05:10 LOG odd");
    });
});
