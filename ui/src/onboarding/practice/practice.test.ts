import { describe, expect, it } from "vitest";
import { guideSpeech, outcomeEffect } from "./practice";

const none = { hold: false, tap: false };
const holdDone = { hold: true, tap: false };

describe("a finished practice dictation", () => {
    it.each([
        ["failed", "hold", true, none, { result: { kind: "none" }, learned: null }],
        ["silent", "hold", true, none, { result: { kind: "silent" }, learned: null }],
        ["empty", "tap", true, none, { result: { kind: "noWords" }, learned: null }],
        ["typed", "hold", false, none, { result: { kind: "nothingTyped" }, learned: null }],
        ["typed", "hold", true, none, { result: { kind: "done", way: "hold" }, learned: "hold", five: true }],
        ["typed", "tap", true, holdDone, { result: { kind: "finale" }, learned: "tap", five: false }],
        ["typed", "hold", true, holdDone, { result: { kind: "none" }, learned: null }],
    ] as const)("%s by %s (in the note: %s) gives %j", (outcome, way, inNote, lessons, expected) => {
        expect(outcomeEffect(outcome, way, inNote, lessons, false, 0)).toMatchObject(expected);
    });

    it("notes a slow wait even for a way already learned, never for a miss", () => {
        expect(outcomeEffect("typed", "hold", true, holdDone, true, 2).slowWait).toBe(2);
        expect(outcomeEffect("typed", "tap", true, none, true, 2.5).slowWait).toBe(2.5);
        expect(outcomeEffect("typed", "tap", false, none, true, 2.5).slowWait).toBeNull();
    });
});

describe("the guide", () => {
    const base = { autoFive: false, phase: "idle", waiting: false, take: null, result: { kind: "none" }, lessons: none } as const;
    it.each([
        [{}, { line: "hold" }],
        [{ lessons: holdDone }, { line: "tapNext" }],
        [{ lessons: { hold: true, tap: true } }, { line: "giveFive", button: true }],
        [{ phase: "listening", take: "hold" }, { line: "letGo" }],
        [{ phase: "listening", take: "tap" }, { line: "tapAgain" }],
        [{ phase: "listening", take: null }, { line: "hold" }],
        [{ phase: "typing", waiting: true, take: "hold" }, { line: "watch" }],
        [{ result: { kind: "silent" } }, { line: "result", result: { kind: "silent" } }],
        [{ autoFive: true, phase: "typing", waiting: true }, { line: "giveFive", button: false }],
    ] as const)("with %j says %j", (change, speech) => {
        expect(guideSpeech({ ...base, ...change })).toMatchObject(speech);
    });
});
