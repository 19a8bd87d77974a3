// The practice's decisions as plain data: what a finished dictation means for the lessons, and what the
// guide says next.
import type { TranscriptionOutcome } from "../../bindings";
import type { Lessons } from "../onboardingState";

export type Way = "hold" | "tap";
export type PracticePhase = "idle" | "listening" | "typing";

export type PracticeResult =
    | { kind: "none" }
    | { kind: "silent" }
    | { kind: "noWords" }
    | { kind: "nothingTyped" }
    | { kind: "done"; way: Way }
    | { kind: "finale" };

export const LESSON_ORDER: Way[] = ["hold", "tap"];

export const nextLesson = (lessons: Lessons): Way | null => LESSON_ORDER.find((way) => !lessons[way]) ?? null;

export type OutcomeEffect = { result: PracticeResult; learned: Way | null; slowWait: number | null; five: boolean };

export function outcomeEffect(
    outcome: TranscriptionOutcome,
    way: Way,
    inNote: boolean,
    lessons: Lessons,
    slow: boolean,
    waitSeconds: number,
): OutcomeEffect {
    const none = { learned: null, slowWait: null, five: false };
    if (outcome === "failed") return { ...none, result: { kind: "none" } };
    if (outcome === "silent") return { ...none, result: { kind: "silent" } };
    if (outcome === "empty") return { ...none, result: { kind: "noWords" } };
    if (!inNote) return { ...none, result: { kind: "nothingTyped" } };
    const isNew = !lessons[way];
    const slowWait = slow ? waitSeconds : null;
    if (!isNew) return { result: { kind: "none" }, learned: null, slowWait, five: false };
    const other: Way = way === "hold" ? "tap" : "hold";
    if (lessons[other]) return { result: { kind: "finale" }, learned: way, slowWait, five: false };
    return { result: { kind: "done", way }, learned: way, slowWait, five: true };
}

export type Speech =
    | { line: "giveFive"; button: boolean }
    | { line: "watch" }
    | { line: "tapAgain" | "letGo" | "hold" | "tapNext"; keys: true }
    | { line: "result"; result: Exclude<PracticeResult, { kind: "none" } | { kind: "finale" }> };

export function guideSpeech(state: {
    autoFive: boolean;
    phase: PracticePhase;
    waiting: boolean;
    take: Way | null;
    result: PracticeResult;
    lessons: Lessons;
}): Speech {
    if (state.autoFive) return { line: "giveFive", button: false };
    if (state.phase === "typing" && state.waiting) return { line: "watch" };
    if (state.phase !== "idle" && state.take) return { line: state.take === "tap" ? "tapAgain" : "letGo", keys: true };
    const { result } = state;
    if (result.kind !== "none" && result.kind !== "finale") return { line: "result", result };
    const next = nextLesson(state.lessons);
    if (next === "hold") return { line: "hold", keys: true };
    if (next === "tap") return { line: "tapNext", keys: true };
    return { line: "giveFive", button: true };
}
