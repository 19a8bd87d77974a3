// The practice's live state, fed by the core's recording and transcription events.
import { useCallback, useEffect, useRef, useState } from "react";
import { events, type TranscriptionCompleteEvent } from "../../bindings";
import { modelCatalog } from "../../models/modelCatalog";
import { useSettings } from "../../stores/useSettings";
import { useOnboarding } from "../onboardingState";
import { outcomeEffect, type PracticePhase, type PracticeResult, type Way } from "./practice";

const HOLD_MARGIN_MS = 150;
const WATCH_DELAY_MS = 400;
const WATCH_MIN_MS = 500;
const DONE_MS = 2000;
const NO_WORDS_MS = 5000;

type Timer = ReturnType<typeof setTimeout> | undefined;

export type Practice = {
    phase: PracticePhase;
    take: Way | null;
    waiting: boolean;
    keysDown: boolean;
    result: PracticeResult;
    slowWait: number | null;
    fives: number;
    dismiss(): void;
    slap(): void;
};

export function usePractice(field: React.RefObject<HTMLTextAreaElement | null>): Practice {
    const { settings } = useSettings();
    const threshold = settings?.hold_threshold_ms ?? 300;
    const [phase, setPhase] = useState<PracticePhase>("idle");
    const [take, setTake] = useState<Way | null>(null);
    const [waiting, setWaiting] = useState(false);
    const [keysDown, setKeysDown] = useState(false);
    const [result, setResultState] = useState<PracticeResult>({ kind: "none" });
    const [slowWait, setSlowWait] = useState<number | null>(null);
    const [fives, setFives] = useState(0);
    const live = useRef({ threshold, take, waitingSince: null as number | null, locked: false });
    live.current.threshold = threshold;
    live.current.take = take;
    const timers = useRef({ hold: undefined as Timer, watch: undefined as Timer, result: undefined as Timer, deferred: undefined as Timer });
    const deferred = useRef<(() => void) | null>(null);

    const setResult = useCallback((next: PracticeResult, clearAfterMs?: number) => {
        clearTimeout(timers.current.result);
        setResultState(next);
        if (clearAfterMs)
            timers.current.result = setTimeout(() => setResultState((r) => (r === next ? { kind: "none" } : r)), clearAfterMs);
    }, []);

    useEffect(() => {
        const t = timers.current;
        const runDeferred = () => {
            clearTimeout(t.deferred);
            const run = deferred.current;
            deferred.current = null;
            run?.();
        };
        const apply = (payload: TranscriptionCompleteEvent, way: Way, inNote: boolean) => {
            setWaiting(false);
            live.current.waitingSince = null;
            setPhase("idle");
            setTake(null);
            const { lessons, setLessons } = useOnboarding.getState();
            const slow = modelCatalog.isSlowDictation(payload.audio_seconds, payload.wait_seconds);
            const effect = outcomeEffect(payload.outcome, way, inNote, lessons, slow, payload.wait_seconds);
            if (effect.learned) setLessons({ [effect.learned]: true });
            if (effect.slowWait !== null) setSlowWait(effect.slowWait);
            if (effect.five) setFives((n) => n + 1);
            const r = effect.result;
            setResult(r, r.kind === "done" ? DONE_MS : r.kind === "noWords" ? NO_WORDS_MS : undefined);
        };

        const recording = events.recordingStateEvent.listen(({ payload }) => {
            const { phase: p } = payload;
            if (p === "started") {
                runDeferred();
                clearTimeout(t.result);
                live.current.locked = false;
                setKeysDown(true);
                setPhase("listening");
                clearTimeout(t.hold);
                t.hold = setTimeout(() => {
                    if (!live.current.locked) setTake("hold");
                }, live.current.threshold + HOLD_MARGIN_MS);
            } else if (p === "locked") {
                live.current.locked = true;
                clearTimeout(t.hold);
                setKeysDown(false);
                setTake("tap");
            } else if (p === "cancelled") {
                clearTimeout(t.hold);
                clearTimeout(t.watch);
                setWaiting(false);
                setKeysDown(false);
                setPhase("idle");
                setTake(null);
                setResult({ kind: "none" });
            } else {
                clearTimeout(t.hold);
                setKeysDown(false);
                setPhase("typing");
                t.watch = setTimeout(() => {
                    setWaiting(true);
                    live.current.waitingSince = Date.now();
                }, WATCH_DELAY_MS);
            }
        });
        const complete = events.transcriptionCompleteEvent.listen(({ payload }) => {
            clearTimeout(t.watch);
            const way: Way = live.current.take ?? (live.current.locked ? "tap" : "hold");
            const inNote = document.activeElement === field.current && document.hasFocus();
            const since = live.current.waitingSince;
            const shownFor = since === null ? Number.POSITIVE_INFINITY : Date.now() - since;
            if (shownFor >= WATCH_MIN_MS) apply(payload, way, inNote);
            else {
                deferred.current = () => apply(payload, way, inNote);
                t.deferred = setTimeout(runDeferred, WATCH_MIN_MS - shownFor);
            }
        });
        return () => {
            for (const timer of Object.values(t)) clearTimeout(timer);
            for (const registration of [recording, complete]) void registration.then((unlisten) => unlisten()).catch(() => undefined);
        };
    }, [field, setResult]);

    return {
        phase,
        take,
        waiting,
        keysDown,
        result,
        slowWait,
        fives,
        dismiss: useCallback(() => setResult({ kind: "none" }), [setResult]),
        slap: useCallback(() => setFives((n) => n + 1), []),
    };
}
