// The models section: what is installed, what fits the user's languages, downloads, switching,
// deleting, rescanning and the clean-up of retired models.
import { ChevronDown, ChevronUp, CircleArrowDown, Loader2, Lock, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { defaultSpokenLanguages } from "../../languages/spokenLanguages";
import { formatModelSize } from "../../models/format";
import { geometricMean } from "../../models/modelCatalog";
import { modelCatalog } from "../../models/modelCatalog";
import { useModelFilters } from "../../models/table/filters";
import { ModelRow, ModelTable, type RowDownload, type TableSection } from "../../models/table/ModelTable";
import { modelRowEntry, type ModelRowEntry } from "../../models/table/rowEntry";
import { useModelLineup } from "../../models/useModelLineup";
import { downloadStateOf, useModelStore } from "../../stores/modelStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { jobsBusyNow, useJobsBusy } from "../../stores/transcriptionJobs";
import { Legend } from "./Legend";
import { RescanButton } from "./RescanButton";
import { RetiredNotice } from "./RetiredNotice";
import { switchActions, useModelSwitch } from "./switchStore";

const SHOWN_INSTALLED = 5;
const KIND_ORDER = { curated: 0, catalog: 0, custom: 1, legacy: 2 } as const;

const actions = switchActions({ store: useModelStore, busyNow: jobsBusyNow });

type RowState = "loading" | "checking" | "downloading" | "remote" | "active" | "ready";

export function useSpokenLanguages(): string[] {
    const stored = useSettingsStore((s) => s.settings?.spoken_languages);
    return useMemo(() => (stored && stored.length > 0 ? stored : defaultSpokenLanguages()), [stored]);
}

export function ModelsPage({ onChangeLanguages }: { onChangeLanguages?: () => void }) {
    const { t } = useTranslation();
    const languages = useSpokenLanguages();
    const lineup = useModelLineup(languages);
    const models = useModelStore((s) => s.models);
    const currentModel = useModelStore((s) => s.currentModel);
    const loading = useModelStore((s) => s.loading);
    const storeState = useModelStore();
    const busy = useJobsBusy();
    const { switching, target } = useModelSwitch();
    const { filters, setFilters, searching, matches } = useModelFilters();
    const [expanded, setExpanded] = useState(false);
    const [confirming, setConfirming] = useState<string | null>(null);
    const [lockedLine, setLockedLine] = useState<string | null>(null);

    useEffect(() => {
        if (!busy) setLockedLine(null);
    }, [busy]);

    const installed = (id: string) => models.find((m) => m.id === id)?.is_downloaded ?? false;
    const rows = useMemo(
        () =>
            models
                .filter((m) => !(typeof m.source === "object" && "Url" in m.source && !m.is_downloaded))
                .map((m) => modelRowEntry(m)),
        [models],
    );

    const order = useMemo(() => {
        const picked = [...lineup.groups.picks, ...lineup.groups.others, ...lineup.groups.partial].map((e) => e.model.id);
        const codes = lineup.grading.langs;
        return (entry: ModelRowEntry) => {
            const model = entry.model;
            if (model) {
                const index = picked.indexOf(model.id);
                if (index !== -1) return index;
                const missing = lineup.grading.missing(model).length;
                const errors = codes.map((c) => modelCatalog.languageError(model, c));
                const mean = errors.every((e) => e !== undefined) && errors.length > 0 ? geometricMean(errors as number[]) : 99;
                return 1000 + 100 * missing + mean;
            }
            return 10000;
        };
    }, [lineup]);
    const byRank = (a: ModelRowEntry, b: ModelRowEntry) => order(a) - order(b);

    const yours = rows
        .filter((r) => installed(r.id))
        .sort(
            (a, b) =>
                Number(b.id === currentModel) - Number(a.id === currentModel) ||
                KIND_ORDER[a.kind] - KIND_ORDER[b.kind] ||
                byRank(a, b),
        );
    const notInstalled = rows.filter((r) => !installed(r.id));
    const lacks = (r: ModelRowEntry) => (r.model ? lineup.grading.missing(r.model).length > 0 : true);
    const fits = notInstalled.filter((r) => r.kind === "curated" && !lacks(r)).sort(byRank);
    const partial = notInstalled.filter((r) => r.kind === "curated" && lacks(r)).sort(byRank);
    const untested = notInstalled.filter((r) => r.kind !== "curated").sort(byRank);

    const rowState = (id: string): RowState => {
        if (switching === id) return "loading";
        const download = downloadStateOf(storeState, id).state;
        if (download === "checking" || download === "downloading") return download;
        if (!installed(id)) return "remote";
        if (id === currentModel) return "active";
        return "ready";
    };

    const sections: TableSection[] = [];
    if (!searching) {
        const shown = expanded ? yours : yours.slice(0, SHOWN_INSTALLED);
        sections.push({
            key: "yours",
            label: (
                <span className="flex items-center gap-2">
                    {t("settings.models.sections.yours")}
                    <RescanButton />
                </span>
            ),
            rows: shown,
            after:
                yours.length > SHOWN_INSTALLED ? (
                    <button
                        type="button"
                        onClick={() => setExpanded((v) => !v)}
                        className="flex items-center gap-1 px-3 py-1 text-label text-ink-3 hover:text-text"
                    >
                        {expanded ? <ChevronUp size={13} aria-hidden /> : <ChevronDown size={13} aria-hidden />}
                        {expanded
                            ? t("settings.models.showFewer")
                            : t("settings.models.showMore", { count: yours.length - SHOWN_INSTALLED })}
                    </button>
                ) : yours.length === 0 ? (
                    <p className="px-3 py-2 text-label text-ink-3">{t("settings.models.emptyYours")}</p>
                ) : undefined,
        });
        sections.push({ key: "fits", label: t("settings.models.sections.fits"), rows: fits });
        sections.push({ key: "partial", label: t("modelTable.missingLanguage"), rows: partial });
    } else {
        sections.push({ key: "yours", label: t("settings.models.sections.yours"), rows: yours.filter(matches) });
        sections.push({ key: "fits", label: t("settings.models.sections.fits"), rows: fits.filter(matches) });
        sections.push({ key: "partial", label: t("modelTable.missingLanguage"), rows: partial.filter(matches) });
        sections.push({
            key: "untested",
            label: t("settings.models.sections.untested"),
            note: t("settings.models.untestedNote"),
            rows: filters.query.trim() !== "" ? untested.filter(matches) : [],
        });
    }
    const shownSections = sections.filter((s) => s.rows.length > 0 || (s.key === "yours" && !searching));

    const renderRow = (entry: ModelRowEntry) => {
        const state = rowState(entry.id);
        const download = downloadStateOf(storeState, entry.id);
        const inert = busy && state === "ready";
        const deletable = installed(entry.id) && !(busy && state === "active");
        const rowDownload: RowDownload =
            state === "downloading" || state === "checking"
                ? {
                      state,
                      percent: storeState.downloadProgress.get(entry.id)?.percentage ?? 0,
                  }
                : null;

        const unavailable = state === "remote" ? entry.unavailable : null;
        let line: string | undefined;
        if (unavailable) {
            line = t(`settings.models.unavailable.${unavailable}`);
        } else if (confirming === entry.id) {
            line =
                state === "active"
                    ? t("settings.models.deleteAskActive", { name: entry.name })
                    : t("settings.models.deleteAsk", { name: entry.name, size: formatModelSize(entry.sizeMb) });
        } else if ((busy && state === "active") || lockedLine === entry.id) {
            line = t("modelSelector.lockedWhileTranscribing");
        } else if (state === "loading") {
            line = t("settings.models.loading");
        } else if (state === "downloading" && target === entry.id && !busy && download.state === "downloading") {
            line = t("settings.models.downloadingThenUse", {
                percent: Math.round(download.progress * 100),
                total: formatModelSize(entry.sizeMb),
            });
        }

        const closeConfirmation = () => setConfirming(null);
        const onActivate = () => {
            if (unavailable || confirming === entry.id || state === "active" || state === "loading") return;
            if (inert) {
                setLockedLine(entry.id);
                return;
            }
            void actions.activate(entry.id);
        };
        const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
            if (confirming === entry.id && event.key === "Escape") {
                event.preventDefault();
                closeConfirmation();
                event.currentTarget.focus();
                return;
            }
            if (event.target !== event.currentTarget) return;
            if ((event.key === "Delete" || event.key === "Backspace") && deletable && confirming !== entry.id) {
                event.preventDefault();
                setConfirming(entry.id);
            }
        };

        const mark =
            state === "active" ? (
                <span aria-hidden className="flex h-4 w-4 items-center justify-center rounded-full border-2 border-background-ui">
                    <span className="h-2 w-2 rounded-full bg-background-ui" />
                </span>
            ) : state === "ready" ? (
                <span aria-hidden className="h-4 w-4 rounded-full border-2 border-line-strong" />
            ) : state === "loading" ? (
                <Loader2 size={18} aria-hidden className="animate-spin" />
            ) : (
                <CircleArrowDown size={18} aria-hidden strokeDasharray="3 2" className="text-ink-3 group-hover:[stroke-dasharray:none]" />
            );

        const slot =
            state === "downloading" || state === "checking" ? (
                <button
                    type="button"
                    title={t("settings.models.cancelDownload", { name: entry.name })}
                    aria-label={t("settings.models.cancelDownload", { name: entry.name })}
                    onClick={(e) => {
                        e.stopPropagation();
                        void actions.stop(entry.id);
                    }}
                    onKeyDown={(e) => e.stopPropagation()}
                    className="rounded-full p-1 hover:bg-wash/20"
                >
                    <X size={14} aria-hidden />
                </button>
            ) : deletable ? (
                <button
                    type="button"
                    title={t("settings.models.deleteModel", { name: entry.name })}
                    aria-label={t("settings.models.deleteModel", { name: entry.name })}
                    onClick={(e) => {
                        e.stopPropagation();
                        setConfirming(entry.id);
                    }}
                    onKeyDown={(e) => e.stopPropagation()}
                    className="delete-button rounded-full p-1 opacity-40 hover:bg-wash/20 focus:opacity-100 [div[role=radio]:hover_&]:opacity-100"
                >
                    <Trash2 size={14} aria-hidden />
                </button>
            ) : busy && state === "active" ? (
                <Lock size={14} aria-hidden className="text-ink-3" />
            ) : null;

        return (
            <ModelRow
                key={entry.id}
                entry={entry}
                selected={state === "active"}
                onDisk={state === "active" || state === "ready" || state === "loading"}
                inert={inert}
                download={rowDownload}
                hint={state === "remote" && !unavailable ? t("settings.models.download") : undefined}
                mark={mark}
                line={line}
                slot={slot}
                tail={confirming === entry.id ? <Confirmation name={entry.id} onCancel={closeConfirmation} onDelete={() => {
                    closeConfirmation();
                    void useModelStore.getState().deleteModel(entry.id);
                }} /> : undefined}
                onActivate={onActivate}
                onKeyDown={onKeyDown}
            />
        );
    };

    if (loading)
        return (
            <div className="flex h-full items-center justify-center">
                <Loader2 aria-label={t("common.loading")} className="animate-spin" />
            </div>
        );

    const untestedCount = untested.length;
    return (
        <div className="mx-auto flex h-full w-full max-w-[48rem] flex-col gap-3">
            <div className="flex items-baseline justify-between">
                <h1 className="text-title font-semibold">{t("settings.models.title")}</h1>
                {onChangeLanguages && (
                    <button type="button" onClick={onChangeLanguages} className="text-small text-background-ui hover:underline">
                        {t("settings.models.changeLanguages")}
                    </button>
                )}
            </div>
            <RetiredNotice currentModel={currentModel} />
            <ModelTable
                grading={lineup.grading}
                filters={filters}
                setFilters={setFilters}
                sections={shownSections}
                renderRow={renderRow}
                actionsHead={<Legend tier={lineup.tier} />}
                footer={!searching && untestedCount > 0 ? t("settings.models.untestedHidden", { count: untestedCount }) : undefined}
                thinEdge
            />
        </div>
    );
}

function Confirmation({ name, onCancel, onDelete }: { name: string; onCancel: () => void; onDelete: () => void }) {
    const { t } = useTranslation();
    const first = useRef<HTMLButtonElement | null>(null);
    useEffect(() => first.current?.focus(), []);
    return (
        <span className="flex items-center gap-2" data-confirm={name} onClick={(e) => e.stopPropagation()}>
            <button ref={first} type="button" onClick={onCancel} className="rounded-chip border border-line px-2 py-0.5 text-label">
                {t("settings.models.cancel")}
            </button>
            <button type="button" onClick={onDelete} className="rounded-chip bg-error px-2 py-0.5 text-label text-white">
                {t("common.delete")}
            </button>
        </span>
    );
}
