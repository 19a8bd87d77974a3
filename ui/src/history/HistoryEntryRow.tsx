// One history entry: time and source, its text or the state of its transcription job, the recording
// player and the four actions.
import { Check, Copy, FileAudio, RotateCcw, Star, Trash2, X, type LucideIcon } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { toast } from "sonner";
import { commands, type HistoryEntry, type TranscriptionJobStatus } from "../bindings";
import { AudioPlayer } from "../player/AudioPlayer";
import { useTranscriptionJobs } from "../stores/transcriptionJobs";
import { formatHistoryTimestamp } from "./historyList";
import { copyTextToClipboard, recordingUrl } from "./recording";

const COPIED_MS = 2000;

type Props = {
    entry: HistoryEntry;
    onToggleSaved: (entry: HistoryEntry) => void;
    onDelete: (entry: HistoryEntry) => void;
};

function jobText(job: TranscriptionJobStatus, t: TFunction): string {
    if (job.state === "queued") return t("settings.history.waiting");
    if (job.state === "running" && job.percent > 0)
        return t("settings.history.transcribingPercent", { percent: job.percent });
    return t("settings.history.transcribing");
}

function IconButton({ Icon, label, onClick, disabled, active }: {
    Icon: LucideIcon;
    label: string;
    onClick: () => void;
    disabled?: boolean;
    active?: boolean;
}) {
    return (
        <button
            type="button"
            title={label}
            aria-label={label}
            disabled={disabled}
            onClick={onClick}
            className={`cursor-pointer rounded p-1 transition-colors hover:text-logo-primary disabled:cursor-not-allowed disabled:opacity-40 ${
                active ? "text-logo-primary" : "text-ink-2"
            }`}
        >
            <Icon size={16} fill={active ? "currentColor" : "none"} />
        </button>
    );
}

export function HistoryEntryRow({ entry, onToggleSaved, onDelete }: Props) {
    const { t, i18n } = useTranslation();
    const job = useTranscriptionJobs((s) => s.jobs.get(entry.id));
    const [copied, setCopied] = useState(false);
    const [cancelRequested, setCancelRequested] = useState(false);
    const [expanded, setExpanded] = useState(false);
    const [overflowing, setOverflowing] = useState(false);
    const textBox = useRef<HTMLParagraphElement | null>(null);

    useEffect(() => {
        if (!job) setCancelRequested(false);
    }, [job]);

    useEffect(() => {
        if (!copied) return;
        const timer = setTimeout(() => setCopied(false), COPIED_MS);
        return () => clearTimeout(timer);
    }, [copied]);

    const hasText = entry.transcription_text.trim() !== "";
    const clamped = !job && !expanded;
    useLayoutEffect(() => {
        const box = textBox.current;
        if (!clamped || !box) return;
        const measure = () => setOverflowing(box.scrollHeight - box.clientHeight > 1);
        measure();
        if (typeof ResizeObserver === "undefined") return;
        const observer = new ResizeObserver(measure);
        observer.observe(box);
        return () => observer.disconnect();
    }, [clamped, entry.transcription_text]);

    async function copy() {
        if (await copyTextToClipboard(entry.transcription_text)) setCopied(true);
        else toast.error(t("settings.history.copyError"));
    }

    function cancel() {
        setCancelRequested(true);
        void commands.cancelHistoryEntryTranscription(entry.id);
    }

    let text: string;
    let tone = "text-ink-2";
    if (job) text = jobText(job, t);
    else if (hasText) {
        text = entry.transcription_text;
        tone = "text-text";
    } else if (entry.source_name) text = t("settings.history.notTranscribed");
    else text = t("settings.history.transcriptionFailed");

    return (
        <li className="flex flex-col gap-2 px-4 py-3">
            <div className="flex items-center gap-2">
                <span className="shrink-0 text-sm font-medium">{formatHistoryTimestamp(entry.timestamp, i18n.language)}</span>
                {entry.source_name && (
                    <span className="flex min-w-0 items-center gap-1 text-sm text-ink-2" title={entry.source_name}>
                        <FileAudio size={14} className="shrink-0" />
                        <span className="truncate">{entry.source_name}</span>
                    </span>
                )}
                <span className="ms-auto flex shrink-0 items-center gap-1">
                    <IconButton
                        Icon={copied ? Check : Copy}
                        label={t("settings.history.copyToClipboard")}
                        disabled={!hasText || !!job}
                        onClick={() => void copy()}
                    />
                    <IconButton
                        Icon={Star}
                        label={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
                        active={entry.saved}
                        onClick={() => onToggleSaved(entry)}
                    />
                    {job ? (
                        <IconButton
                            Icon={X}
                            label={t("settings.history.cancelTranscription")}
                            disabled={cancelRequested}
                            onClick={cancel}
                        />
                    ) : (
                        <IconButton
                            Icon={RotateCcw}
                            label={t("settings.history.retranscribe")}
                            onClick={() => void commands.retryHistoryEntryTranscription(entry.id)}
                        />
                    )}
                    <IconButton Icon={Trash2} label={t("settings.history.delete")} onClick={() => onDelete(entry)} />
                </span>
            </div>
            <p
                ref={textBox}
                data-testid="history-text"
                className={`whitespace-pre-wrap break-words italic ${hasText && !job ? "select-text" : ""} ${tone} ${
                    job ? "history-job-text" : ""
                } ${clamped ? "line-clamp-4" : ""}`}
            >
                {text}
            </p>
            {!job && (overflowing || expanded) && (
                <button
                    type="button"
                    className="self-start cursor-pointer text-sm text-logo-primary hover:underline"
                    onClick={() => setExpanded((value) => !value)}
                >
                    {expanded ? t("settings.history.showLess") : t("settings.history.showMore")}
                </button>
            )}
            <AudioPlayer onLoadRequest={() => recordingUrl(entry.file_name)} />
        </li>
    );
}
