// The recording overlay's card: level meter and cancel while recording, the live text and a timer for
// streaming models, and a spinner while the recording is transcribed or processed. The core decides
// when and where it shows; the page only draws, counts and offers cancel.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, type OverlayPosition, type StreamPhaseEvent, type StreamTextEvent, type StreamWorkKind } from "../bindings";
import { listen, type UnlistenFn } from "../core/ipc";
import { syncLanguageFromSettings } from "../i18n";
import { textDirection } from "../i18n/languages";
import { BAR_COUNT, barHeight, formatElapsed, LEVEL_COUNT, smoothLevels } from "./meter";

export type OverlayMode = "recording" | "streaming" | "transcribing" | "processing";

const LOADING_HINT_MS = 2000;
// As long as the core holds the window up for a notice.
const NOTICE_MS = 4000;
const FOLLOW_SLACK_PX = 16;
const EMPTY_TEXT: StreamTextEvent = { committed: "", tentative: "" };

const zeros = (n: number) => Array.from({ length: n }, () => 0);

export function RecordingOverlay() {
    const { t, i18n } = useTranslation();
    const [visible, setVisible] = useState(false);
    const [mode, setMode] = useState<OverlayMode>("recording");
    const [ready, setReady] = useState(false);
    const [modelLoading, setModelLoading] = useState(false);
    const [loadingHint, setLoadingHint] = useState(false);
    const [hintSeen, setHintSeen] = useState(false);
    const levels = useRef(zeros(LEVEL_COUNT));
    const [bars, setBars] = useState(zeros(BAR_COUNT));
    const [text, setText] = useState(EMPTY_TEXT);
    const [phase, setPhase] = useState<StreamPhaseEvent["phase"]>("listening");
    const [workKind, setWorkKind] = useState<StreamWorkKind>("transcribing");
    const [seconds, setSeconds] = useState(0);
    const [readyCount, setReadyCount] = useState(0);
    const [run, setRun] = useState(0);
    const [position, setPosition] = useState<OverlayPosition>("bottom");
    const [overflowing, setOverflowing] = useState(false);
    // The key of the text of a notice the core sent, shown until its time is up.
    const [notice, setNotice] = useState<string | null>(null);
    const followBottom = useRef(true);
    const textArea = useRef<HTMLDivElement | null>(null);

    useEffect(() => {
        let hintTimer: ReturnType<typeof setTimeout> | undefined;
        let noticeTimer: ReturnType<typeof setTimeout> | undefined;
        let noticeShown = false;
        const endNotice = () => {
            clearTimeout(noticeTimer);
            noticeShown = false;
            setNotice(null);
        };
        const startNotice = (key: string) => {
            clearTimeout(noticeTimer);
            noticeShown = true;
            setNotice(key);
            noticeTimer = setTimeout(() => {
                endNotice();
                setVisible(false);
            }, NOTICE_MS);
        };
        const stopHintTimer = () => {
            clearTimeout(hintTimer);
            hintTimer = undefined;
        };
        const resetLevels = () => {
            levels.current = zeros(LEVEL_COUNT);
            setBars(zeros(BAR_COUNT));
        };

        async function show(next: OverlayMode) {
            if (next === "recording" || next === "streaming") {
                endNotice();
                setReady(false);
                resetLevels();
                setText(EMPTY_TEXT);
            }
            await syncLanguageFromSettings();
            try {
                const answer = await commands.getAppSettings();
                if (answer.status === "ok") setPosition(answer.data.overlay_position === "top" ? "top" : "bottom");
            } catch {
                // The card keeps its last position.
            }
            setMode(next);
            if (next === "streaming") {
                setPhase("listening");
                setWorkKind("transcribing");
                setSeconds(0);
                setHintSeen(false);
                setRun((n) => n + 1);
                followBottom.current = true;
                setOverflowing(false);
            }
            setVisible(true);
        }

        const registrations: Promise<UnlistenFn>[] = [
            listen<OverlayMode>("show-overlay", ({ payload }) => void show(payload)),
            listen("hide-overlay", () => {
                setReady(false);
                // A notice stays until its time is up; the core holds the window that long.
                if (!noticeShown) setVisible(false);
            }),
            listen("history-not-kept", () => startNotice("overlay.historyNotKept")),
            listen<{ error_type?: string }>("recording-error", ({ payload }) => {
                if (payload?.error_type === "microphone_lost") startNotice("overlay.microphoneLost");
            }),
            listen("recording-ready", () => {
                setSeconds(0);
                setReady(true);
                setReadyCount((n) => n + 1);
            }),
            listen<unknown>("mic-level", ({ payload }) => {
                levels.current = smoothLevels(levels.current, Array.isArray(payload) ? payload : []);
                setBars(levels.current.slice(0, BAR_COUNT));
            }),
            listen<StreamTextEvent>("stream-text-event", ({ payload }) =>
                setText({ committed: payload.committed ?? "", tentative: payload.tentative ?? "" }),
            ),
            listen<StreamPhaseEvent>("stream-phase-event", ({ payload }) => {
                setPhase(payload.phase);
                if (payload.kind) setWorkKind(payload.kind);
            }),
            listen<{ event_type: string }>("model-state-changed", ({ payload }) => {
                if (payload.event_type === "loading_started") {
                    stopHintTimer();
                    setModelLoading(true);
                    setLoadingHint(false);
                    hintTimer = setTimeout(() => setLoadingHint(true), LOADING_HINT_MS);
                } else if (payload.event_type === "loading_completed" || payload.event_type === "loading_failed") {
                    stopHintTimer();
                    setModelLoading(false);
                    setLoadingHint(false);
                }
            }),
        ];
        return () => {
            stopHintTimer();
            clearTimeout(noticeTimer);
            for (const registration of registrations)
                void registration.then((unlisten) => unlisten()).catch(() => undefined);
        };
    }, []);

    const counting = mode === "streaming" && visible && ready;
    useEffect(() => {
        if (!counting) return;
        const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
        return () => clearInterval(timer);
    }, [counting, readyCount]);

    useEffect(() => {
        if (loadingHint && mode === "streaming") setHintSeen(true);
    }, [loadingHint, mode, run]);

    useLayoutEffect(() => {
        const area = textArea.current;
        if (!area) return;
        setOverflowing(area.scrollHeight - area.clientHeight > 1);
        if (followBottom.current) area.scrollTop = area.scrollHeight;
    }, [text]);

    if (!visible) return null;

    const workLabel = modelLoading ? t("overlay.loadingModel") : t("overlay.transcribing");
    const dir = textDirection(i18n.language);
    let card;
    if (notice !== null) {
        card = (
            <div className="overlay-card compact working" data-testid="overlay-notice" role="status">
                <div className="overlay-bar">
                    <span className="overlay-work-label">{t(notice)}</span>
                </div>
            </div>
        );
    } else if (mode === "streaming") {
        const hasText = text.committed !== "" || text.tentative !== "";
        const working = phase === "working";
        const loadingLine = loadingHint && !working && !hasText;
        const open = hasText || loadingLine || (hintSeen && !working);
        const shape = open ? "open" : working && !hasText ? "narrow" : "pill";
        card = (
            <div key={run} className={`overlay-card streaming ${shape}`} data-shape={shape}>
                <div
                    ref={textArea}
                    className={`overlay-text ${open ? "shown" : ""} ${overflowing ? "overflowing" : ""}`}
                    onScroll={(event) => {
                        const area = event.currentTarget;
                        followBottom.current = area.scrollHeight - area.scrollTop - area.clientHeight <= FOLLOW_SLACK_PX;
                    }}
                >
                    <p>
                        {loadingLine && <span className="overlay-loading-line">{t("overlay.loadingModel")}</span>}
                        {/* The two parts are one text cut at a byte of the engine's choosing, which can
                            fall inside a word: they are shown joined as they come. */}
                        {text.committed}
                        {text.tentative}
                        {!working && !loadingLine && <span className="overlay-caret" data-testid="caret" />}
                    </p>
                </div>
                {working ? (
                    <WorkingBar label={workKind === "polishing" ? t("overlay.processing") : workLabel} />
                ) : (
                    <ListeningBar ready={ready} bars={bars} timer={open ? formatElapsed(seconds) : null} />
                )}
            </div>
        );
    } else {
        const bar =
            mode === "recording" ? (
                <ListeningBar ready={ready} bars={bars} timer={null} />
            ) : (
                <WorkingBar label={mode === "processing" ? t("overlay.processing") : workLabel} />
            );
        card = (
            <div className={`overlay-card compact ${mode === "recording" ? "recording" : "working"}`}>{bar}</div>
        );
    }
    return (
        <div className={`overlay-stage ${position}`} dir={dir} data-position={position}>
            {card}
        </div>
    );
}

function CancelButton() {
    return (
        <button type="button" aria-label="cancel" className="overlay-cancel" onClick={() => void commands.cancelOperation()}>
            <svg viewBox="0 0 10 10" width="9" height="9" aria-hidden="true">
                <path d="M1 1 9 9M9 1 1 9" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
            </svg>
        </button>
    );
}

function ListeningBar({ ready, bars, timer }: { ready: boolean; bars: number[]; timer: string | null }) {
    const state = ready ? "ready" : "arming";
    return (
        <div className="overlay-bar">
            <span className={`overlay-dot ${state}`} data-state={state} />
            <span className={`overlay-meter ${state}`} data-testid="meter">
                {bars.map((level, i) => (
                    <span
                        key={i}
                        className="overlay-level"
                        style={ready ? { height: `${barHeight(level)}px` } : { animationDelay: `${75 * Math.min(i, BAR_COUNT - 1 - i)}ms` }}
                    />
                ))}
            </span>
            <span className="overlay-end">
                {timer !== null && <span className="overlay-timer">{timer}</span>}
                <CancelButton />
            </span>
        </div>
    );
}

function WorkingBar({ label }: { label: string }) {
    return (
        <div className="overlay-bar">
            <span className="overlay-spinner" />
            <span className="overlay-work-label">{label}</span>
            <span className="overlay-end">
                <CancelButton />
            </span>
        </div>
    );
}
