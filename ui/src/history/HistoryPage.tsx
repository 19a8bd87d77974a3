// The history section: every dictation and transcribed file, newest first, loaded 30 at a time as the
// end of the list comes into view and kept current from the core's history events.
import { FilePlus, FolderOpen } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { commands, events, type HistoryEntry } from "../bindings";
import { Button } from "../components/settings/Button";
import { osFacts } from "../core/ipc";
import { PlaybackScope } from "../player/PlaybackScope";
import { HistoryEntryRow } from "./HistoryEntryRow";
import { appendPage, applyHistoryUpdate, HISTORY_PAGE_SIZE } from "./historyList";
import { pickAndTranscribeFiles } from "./transcribeFiles";
import "./history.css";

export function useTranscribeFileAction() {
    const { t } = useTranslation();
    return useCallback(() => {
        pickAndTranscribeFiles().catch((fault: unknown) => {
            console.error("Failed to pick a file to transcribe:", fault);
            toast.error(t("settings.history.transcribeFailed"));
        });
    }, [t]);
}

async function openRecordingsFolder() {
    try {
        const answer = await commands.openRecordingsFolder();
        if (answer.status === "error") console.error("Failed to open recordings folder:", answer.error);
    } catch (fault) {
        console.error("Failed to open recordings folder:", fault);
    }
}

export function HistoryPage() {
    const { t } = useTranslation();
    const [entries, setEntries] = useState<readonly HistoryEntry[]>([]);
    const [loading, setLoading] = useState(true);
    const [hasMore, setHasMore] = useState(true);
    const inFlight = useRef(false);
    const live = useRef(true);
    const current = useRef(entries);
    current.current = entries;
    const marker = useRef<HTMLDivElement | null>(null);
    const transcribeFile = useTranscribeFileAction();

    // A first-page load always runs; a follow-up is dropped while any load is under way.
    const load = useCallback(async (cursor: number | null) => {
        if (cursor !== null && inFlight.current) return;
        inFlight.current = true;
        if (cursor === null) setLoading(true);
        try {
            const answer = await commands.getHistoryEntries(cursor, HISTORY_PAGE_SIZE);
            if (answer.status === "ok" && live.current) {
                const page = answer.data.entries;
                setEntries((list) => (cursor === null ? page : appendPage(list, page)));
                setHasMore(answer.data.has_more);
            }
        } catch (fault) {
            console.error("Failed to load history entries:", fault);
        } finally {
            inFlight.current = false;
            if (live.current) setLoading(false);
        }
    }, []);

    useEffect(() => {
        live.current = true;
        void load(null);
        const registration = events.historyUpdatePayload.listen(({ payload }) =>
            setEntries((list) => applyHistoryUpdate(list, payload)),
        );
        return () => {
            live.current = false;
            void registration.then((unlisten) => unlisten()).catch(() => undefined);
        };
    }, [load]);

    useEffect(() => {
        const target = marker.current;
        if (loading || !hasMore || !target || typeof IntersectionObserver === "undefined") return;
        const observer = new IntersectionObserver(
            ([seen]) => {
                const last = current.current.at(-1);
                if (seen?.isIntersecting && last) void load(last.id);
            },
            { threshold: 0 },
        );
        observer.observe(target);
        return () => observer.disconnect();
    }, [loading, hasMore, load, entries.length === 0]);

    const toggleSaved = useCallback(async (entry: HistoryEntry) => {
        const flip = () =>
            setEntries((list) => list.map((e) => (e.id === entry.id ? { ...e, saved: !e.saved } : e)));
        flip();
        try {
            const answer = await commands.toggleHistoryEntrySaved(entry.id);
            if (answer.status === "error") flip();
        } catch (fault) {
            console.error("Failed to toggle saved status:", fault);
            flip();
        }
    }, []);

    const remove = useCallback(
        async (entry: HistoryEntry) => {
            setEntries((list) => list.filter((e) => e.id !== entry.id));
            let failed = false;
            try {
                failed = (await commands.deleteHistoryEntry(entry.id)).status === "error";
            } catch (fault) {
                console.error("Failed to delete entry:", fault);
                failed = true;
            }
            if (!failed) return;
            void load(null);
            toast.error(t("settings.history.deleteError"));
        },
        [load, t],
    );

    let body;
    if (loading) body = <p className="py-10 text-center text-sm text-ink-2">{t("settings.history.loading")}</p>;
    else if (entries.length === 0)
        body = (
            <div className="flex flex-col items-center gap-3 px-6 py-10 text-center">
                <FilePlus size={28} className="text-ink-3" />
                <p className="max-w-sm text-sm">{t(osFacts().type === "macos" ? "settings.history.emptyFiles" : "settings.history.emptyFilesLinux")}</p>
                <Button size="sm" onClick={transcribeFile}>
                    {t("settings.history.chooseFile")}
                </Button>
                <p className="text-xs text-ink-3">{t("settings.history.empty")}</p>
            </div>
        );
    else
        body = (
            <PlaybackScope>
                <ul className="divide-y divide-line">
                    {entries.map((entry) => (
                        <HistoryEntryRow
                            key={entry.id}
                            entry={entry}
                            onToggleSaved={(e) => void toggleSaved(e)}
                            onDelete={(e) => void remove(e)}
                        />
                    ))}
                </ul>
                <div ref={marker} className="h-px" />
            </PlaybackScope>
        );

    return (
        <section className="mx-auto flex w-full max-w-3xl flex-col gap-2">
            <div className="flex flex-wrap items-center justify-between gap-2 px-4">
                <h2 className="text-xs font-medium uppercase tracking-wider text-ink-3">{t("settings.history.title")}</h2>
                <div className="flex flex-wrap gap-2">
                    <HeaderButton Icon={FilePlus} label={t("settings.history.transcribeFile")} onClick={transcribeFile} />
                    <HeaderButton
                        Icon={FolderOpen}
                        label={t("settings.history.openFolder")}
                        onClick={() => void openRecordingsFolder()}
                    />
                </div>
            </div>
            <div className="rounded-lg border border-line bg-background">{body}</div>
        </section>
    );
}

function HeaderButton({ Icon, label, onClick }: { Icon: typeof FilePlus; label: string; onClick: () => void }) {
    return (
        <Button variant="secondary" size="sm" title={label} onClick={onClick} className="flex items-center gap-1.5">
            <Icon size={14} />
            {label}
        </Button>
    );
}
