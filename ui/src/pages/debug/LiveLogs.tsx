// The application's log as it is written, while the row is shown: bounded, redrawn at most four
// times a second, following the end unless the user scrolled up.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/settings/Button";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { listen } from "../../core/ipc";
import { clockTime, copyText, levelStyle, newestOf, type LogEntry } from "./logBuffer";

const TICK_MS = 250;
const STICK_PX = 24;
const COPIED_MS = 1500;

export function LiveLogs({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const [shown, setShown] = useState<LogEntry[]>([]);
    const [paused, setPaused] = useState(false);
    const [copied, setCopied] = useState(false);
    const pending = useRef<LogEntry[]>([]);
    const pausedNow = useRef(false);
    const stick = useRef(true);
    const nextId = useRef(0);
    const panel = useRef<HTMLDivElement | null>(null);

    useEffect(() => {
        const registration = listen<{ level: number; message: string }>("log://log", (event) => {
            const entry = {
                id: nextId.current++,
                level: event.payload.level,
                time: clockTime(new Date()),
                message: event.payload.message,
            };
            pending.current = newestOf([...pending.current, entry]);
        });
        const timer = window.setInterval(() => {
            if (pausedNow.current || pending.current.length === 0) return;
            const batch = pending.current;
            pending.current = [];
            setShown((list) => newestOf([...list, ...batch]));
        }, TICK_MS);
        return () => {
            window.clearInterval(timer);
            void registration.then((unlisten) => unlisten()).catch(() => undefined);
        };
    }, []);

    useLayoutEffect(() => {
        const node = panel.current;
        if (node && stick.current) node.scrollTop = node.scrollHeight;
    }, [shown]);

    const togglePause = () => {
        pausedNow.current = !pausedNow.current;
        setPaused(pausedNow.current);
    };
    const copy = async () => {
        try {
            await navigator.clipboard.writeText(copyText(shown));
            setCopied(true);
            window.setTimeout(() => setCopied(false), COPIED_MS);
        } catch (fault) {
            console.error("Failed to copy logs:", fault);
        }
    };
    const clear = () => {
        pending.current = [];
        setShown([]);
        stick.current = true;
    };
    const empty = shown.length === 0;
    return (
        <SettingsRow
            title={t("settings.debug.liveLogs.title")}
            description={t("settings.debug.liveLogs.description")}
            grouped={grouped}
            layout="stacked"
        >
            <div className="flex flex-col gap-2">
                <div className="flex items-center justify-between gap-2">
                    <div className="flex items-center gap-1.5 text-xs text-ink-3">
                        <span
                            aria-hidden
                            className={`size-2 rounded-full ${paused ? "bg-ink-3" : "animate-pulse bg-moss"}`}
                        />
                        <span>{paused ? t("settings.debug.liveLogs.paused") : t("settings.debug.liveLogs.live")}</span>
                        <span>·</span>
                        <span>{t("settings.debug.liveLogs.lineCount", { count: shown.length })}</span>
                    </div>
                    <div className="flex gap-1">
                        <Button variant="secondary" size="sm" onClick={togglePause}>
                            {paused ? t("settings.debug.liveLogs.resume") : t("settings.debug.liveLogs.pause")}
                        </Button>
                        <Button variant="secondary" size="sm" disabled={empty} onClick={() => void copy()}>
                            {copied ? t("settings.debug.liveLogs.copied") : t("common.copy")}
                        </Button>
                        <Button variant="secondary" size="sm" disabled={empty} onClick={clear}>
                            {t("common.clear")}
                        </Button>
                    </div>
                </div>
                <div
                    ref={panel}
                    data-testid="live-log-panel"
                    onScroll={(e) => {
                        const node = e.currentTarget;
                        stick.current = node.scrollHeight - node.scrollTop - node.clientHeight < STICK_PX;
                    }}
                    className="h-[18rem] select-text overflow-y-auto rounded-lg border border-line bg-log-surface p-3 font-mono text-xs leading-relaxed"
                >
                    {empty ? (
                        <p className="select-none text-ink-3">{t("settings.debug.liveLogs.empty")}</p>
                    ) : (
                        shown.map((entry) => {
                            const style = levelStyle(entry.level);
                            return (
                                <div key={entry.id} className="flex gap-2">
                                    <span className="shrink-0 select-none tabular-nums text-ink-3">{entry.time}</span>
                                    <span className={`w-14 shrink-0 select-none ${style.tagClass}`}>{style.tag}</span>
                                    <span className={`min-w-0 whitespace-pre-wrap break-words ${style.messageClass}`}>
                                        {entry.message}
                                    </span>
                                </div>
                            );
                        })
                    )}
                </div>
            </div>
        </SettingsRow>
    );
}
