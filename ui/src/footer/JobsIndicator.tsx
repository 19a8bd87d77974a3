// Background transcriptions of history entries, as a link to the History page.
import { useTranslation } from "react-i18next";
import { useTranscriptionJobs } from "../stores/transcriptionJobs";

export function JobsIndicator({ onShowHistory }: { onShowHistory: () => void }) {
    const { t } = useTranslation();
    const jobs = useTranscriptionJobs((s) => s.jobs);
    if (jobs.size === 0) return null;
    const running = [...jobs.entries()]
        .filter(([, status]) => status.state === "running")
        .sort(([a], [b]) => a - b)[0]?.[1];
    const text =
        running && running.state === "running"
            ? running.percent > 0
                ? t("settings.history.transcribingPercent", { percent: running.percent })
                : t("settings.history.transcribing")
            : t("settings.history.waiting");
    return (
        <button
            type="button"
            onClick={onShowHistory}
            className="text-ink-3 hover:text-text focus-visible:outline-2 focus-visible:outline-background-ui"
        >
            {text}
        </button>
    );
}
