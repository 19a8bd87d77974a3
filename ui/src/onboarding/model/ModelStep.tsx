// The onboarding's model step: the recommendations for the chosen languages as cards, the full list on
// request, and one download at a time.
import { CheckCircle2, Circle } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import type { CatalogModel } from "../../models/catalogTypes";
import { downloadPercent, downloadSizes, downloadSpeed, downloadTime, formatModelSize } from "../../models/format";
import type { PickRole } from "../../models/lineup";
import { GradeChip, MetricsCell, ColumnHeader, ProgressBar, SpeedBars, AccuracyTooltip, SpeedTooltip, speedWords } from "../../models/table/metrics";
import { ModelRow, ModelTable, type TableSection } from "../../models/table/ModelTable";
import { modelRowEntry } from "../../models/table/rowEntry";
import { speedLevel } from "../../models/table/speed";
import { useModelFilters, NO_FILTERS } from "../../models/table/filters";
import { useOnboarding } from "../onboardingState";
import { OnboardingShell, PrimaryButton, ScreenHeader, type Progress } from "../OnboardingShell";
import type { OnboardingDownloadState, OnboardingModels } from "./onboardingModels";

const ROLE_KEY: Record<PickRole | "extra", string> = {
    pick: "recommended",
    faster: "faster",
    accurate: "accurate",
    extra: "fromAll",
};

type Props = {
    progress?: Progress;
    models: OnboardingModels;
    onBack?: () => void;
    onChoose: (id: string) => void;
};

type Card = { model: CatalogModel; role: PickRole | "extra" };

const isBusy = (state: OnboardingDownloadState) => state.state === "downloading" || state.state === "checking";

export function ModelStep({ progress, models, onBack, onChoose }: Props) {
    const { t } = useTranslation();
    const modelId = useOnboarding((s) => s.modelId);
    const downloadId = useOnboarding((s) => s.downloadId);
    const storedExtra = useOnboarding((s) => s.extraModelId);
    const set = useOnboarding((s) => s.set);
    const [listOpen, setListOpen] = useState(false);
    const { filters, setFilters, matches } = useModelFilters();

    const picks = models.picks;
    const mainPick = picks.find((p) => p.role === "pick") ?? picks[0];
    const selectedId = modelId ?? downloadId ?? mainPick?.model.id ?? null;
    const isPick = (id: string | null) => picks.some((p) => p.model.id === id);
    const extraId = selectedId && !isPick(selectedId) ? selectedId : storedExtra && !isPick(storedExtra) ? storedExtra : null;
    useEffect(() => {
        if (extraId !== storedExtra) set({ extraModelId: extraId });
    }, [extraId, storedExtra, set]);

    const find = (id: string | null) => (id ? models.offered.find((m) => m.id === id) : undefined);
    const selected = find(selectedId);
    const current = find(downloadId);
    const currentState = models.downloadState(current);
    const selectedState = models.downloadState(selected);
    const ready =
        selectedState.state === "ready" || (current !== undefined && current.id === selectedId && currentState.state !== "failed");
    const otherDownload = current !== undefined && current.id !== selectedId && currentState.state === "downloading";
    const compact = models.grading.langs.length > 5;

    // A typed character on the cards opens the full list with it as the search.
    useEffect(() => {
        if (listOpen) return;
        const onKey = (event: KeyboardEvent) => {
            const target = event.target as Element | null;
            if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return;
            if (event.key.length !== 1 || event.key === " " || event.metaKey || event.ctrlKey || event.altKey) return;
            event.preventDefault();
            setFilters({ ...NO_FILTERS, query: event.key });
            setListOpen(true);
        };
        document.addEventListener("keydown", onKey);
        return () => document.removeEventListener("keydown", onKey);
    }, [listOpen, setFilters]);

    const cards: Card[] = useMemo(() => {
        const list: Card[] = picks.map((p) => ({ model: p.model, role: p.role }));
        const extra = find(extraId);
        if (extra) list.push({ model: extra, role: "extra" });
        return list;
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [picks, extraId, models.offered]);

    if (models.offered.length === 0) return null;

    const size = formatModelSize(selected ? models.infoFor(selected)?.size_mb : undefined);
    const primaryText = ready
        ? t("onboarding.shell.continue")
        : otherDownload
          ? t("onboarding.model.downloadInstead", { size })
          : t("onboarding.model.download", { size });
    let hint;
    if (otherDownload && current && currentState.state === "downloading")
        hint = (
            <>
                <span className="block">
                    {t("onboarding.model.pauses", { name: current.name, percent: downloadPercent(currentState) })}
                </span>
                <span className="block text-label">{t("onboarding.model.resumeLater")}</span>
            </>
        );
    else if (!ready) hint = t("onboarding.model.hint");

    const closeList = () => {
        setListOpen(false);
        setFilters(NO_FILTERS);
    };
    const noPicks = picks.length === 0;
    const showList = listOpen || noPicks;

    const body = showList ? (
        <FullList models={models} selectedId={selectedId} filters={filters} setFilters={setFilters} matches={matches} onEscape={noPicks ? undefined : closeList} onPick={(id) => set({ modelId: id })} />
    ) : (
        <div role="radiogroup" aria-label={t("onboarding.model.label")} className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto">
            {cards.map((card) => {
                const isSelected = card.model.id === selectedId;
                const state = models.downloadState(card.model);
                const common = { card, models, state, isCurrent: card.model.id === downloadId, onSelect: () => set({ modelId: card.model.id }) };
                if (isSelected) return <LargeCard key={card.model.id} {...common} compact={compact} />;
                return <SmallRow key={card.model.id} {...common} kind={extraId && card.role !== "extra" ? "compact" : card.role === "extra" ? "compact" : "medium"} />;
            })}
            <button
                type="button"
                className="cursor-pointer rounded-card border border-dashed border-line-strong py-2 text-small text-ink-2 hover:text-text"
                onClick={() => {
                    setFilters(NO_FILTERS);
                    setListOpen(true);
                }}
            >
                {t("onboarding.model.showAll", { count: models.offered.length })}
            </button>
        </div>
    );

    return (
        <OnboardingShell
            progress={progress}
            onBack={listOpen && !noPicks ? closeList : onBack}
            hint={hint}
            primary={
                selectedId && (
                    <PrimaryButton onClick={() => onChoose(selectedId)}>{primaryText}</PrimaryButton>
                )
            }
        >
            <ScreenHeader title={t("onboarding.model.label")} />
            {body}
        </OnboardingShell>
    );
}

type CardProps = {
    card: Card;
    models: OnboardingModels;
    state: OnboardingDownloadState;
    isCurrent: boolean;
    onSelect: () => void;
};

function Tags({ model }: { model: CatalogModel }) {
    const { t } = useTranslation();
    return (
        <>
            {model.capabilities.streaming && <span className="rounded-chip bg-wash/20 px-1.5 text-tag">{t("modelTable.tags.preview")}</span>}
            {model.capabilities.translate && <span className="rounded-chip bg-wash/20 px-1.5 text-tag">{t("modelTable.tags.translate")}</span>}
        </>
    );
}

function LargeCard({ card, models, state, isCurrent, compact }: CardProps & { compact: boolean }) {
    const { t, i18n } = useTranslation();
    const { model } = card;
    const info = models.infoFor(model);
    const busyOrFailed = isCurrent && (isBusy(state) || state.state === "failed");
    const key = ROLE_KEY[card.role];
    const langs = models.grading.langs;
    const names = new Intl.DisplayNames([i18n.language], { type: "language" });
    return (
        <div role="radio" aria-checked tabIndex={0} className="flex flex-col gap-2 rounded-card border-[1.5px] border-background-ui p-4" data-card="large">
            <div className="flex items-center gap-2 text-label font-semibold uppercase text-background-ui">
                <CheckCircle2 size={16} aria-hidden />
                <span>{t(`modelTable.roles.${key}`)}</span>
                <Tags model={model} />
                <span className="ms-auto whitespace-nowrap font-normal normal-case text-ink-3">{formatModelSize(info?.size_mb)}</span>
            </div>
            <div className="text-row font-semibold">{model.name}</div>
            {!(compact && busyOrFailed) && (
                <p className="text-small text-ink-2">{card.role === "extra" ? model.description : t(`onboarding.model.lines.${key}`)}</p>
            )}
            <div className="grid grid-cols-[1fr_auto] gap-4">
                <div>
                    <div className="pb-1 text-tag font-semibold uppercase text-ink-3">{t("modelTable.accuracy")}</div>
                    <div className={`grid gap-1 ${compact ? "grid-cols-4" : "grid-cols-3"}`}>
                        {langs.map((code) => {
                            const grade = models.grading.grade(model, code);
                            return (
                                <AccuracyTooltip key={code} grading={models.grading} model={model} languages={[code]}>
                                    <span className="flex items-center gap-1 text-small">
                                        <GradeChip letter={grade.letter} label={grade.label} />
                                        {compact ? code.toUpperCase() : (names.of(code) ?? code)}
                                    </span>
                                </AccuracyTooltip>
                            );
                        })}
                    </div>
                </div>
                <div>
                    <div className="pb-1 text-tag font-semibold uppercase text-ink-3">{t("modelTable.speed")}</div>
                    <SpeedTooltip grading={models.grading} model={model} streaming={model.capabilities.streaming}>
                        <span className="flex items-center gap-1.5 text-small">
                            <SpeedBars level={speedLevel(models.grading.wait(model))} />
                            {speedWords(t, models.grading.wait(model), model.capabilities.streaming)}
                        </span>
                    </SpeedTooltip>
                </div>
            </div>
            {busyOrFailed && <DownloadBlock state={state} sizeMb={info?.size_mb ?? 0} />}
        </div>
    );
}

function DownloadBlock({ state, sizeMb }: { state: OnboardingDownloadState; sizeMb: number }) {
    const { t } = useTranslation();
    if (state.state === "failed") return <p className="text-small text-warning">{t("onboarding.download.failed")}</p>;
    if (state.state === "checking")
        return (
            <div className="flex flex-col gap-1">
                <ProgressBar value={1} busy />
                <span className="text-label text-ink-2">{t("onboarding.download.checking")}</span>
            </div>
        );
    if (state.state !== "downloading") return null;
    const sizes = downloadSizes(state, sizeMb);
    const speed = downloadSpeed(state.bytesPerSec);
    const time = downloadTime(state.etaSeconds);
    const right = speed && time ? t("onboarding.download.speedLeft", { speed, time }) : speed ?? (time ? t("onboarding.download.timeLeft", { time }) : "");
    return (
        <div className="flex flex-col gap-1">
            <ProgressBar value={state.progress} />
            <div className="flex justify-between text-label text-ink-2">
                <span>{t("onboarding.download.cardProgress", { percent: downloadPercent(state), ...sizes })}</span>
                <span>{right}</span>
            </div>
        </div>
    );
}

function SmallRow({ card, models, state, isCurrent, onSelect, kind }: CardProps & { kind: "medium" | "compact" }) {
    const { t } = useTranslation();
    const { model } = card;
    const info = models.infoFor(model);
    const key = ROLE_KEY[card.role];
    const busy = isCurrent && isBusy(state);
    const progress = state.state === "downloading" ? state.progress : 1;
    const overall = models.grading.overall(model);
    return (
        <div
            role="radio"
            aria-checked={false}
            tabIndex={0}
            data-card={kind}
            onClick={onSelect}
            onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), onSelect())}
            className="relative flex cursor-pointer items-center gap-3 overflow-hidden rounded-card border border-line px-4 py-2.5 hover:border-line-strong"
        >
            <Circle size={16} className="shrink-0 text-ink-3" aria-hidden />
            {kind === "medium" ? (
                <>
                    <div className="flex min-w-0 flex-1 flex-col">
                        <span className="flex items-center gap-1.5 text-tag font-semibold uppercase text-ink-3">
                            {t(`modelTable.roles.${key}`)}
                            <Tags model={model} />
                        </span>
                        <span className="truncate text-name font-medium">
                            {model.name}
                            {models.grading.langs.length <= 3 && <span className="font-normal text-ink-2"> · {t(`onboarding.model.shorts.${key}`)}</span>}
                        </span>
                    </div>
                    <div className="flex shrink-0 flex-col gap-0.5">
                        <ColumnHeader languages={models.grading.langs} />
                        <MetricsCell grading={models.grading} model={model} streaming={model.capabilities.streaming} sizeMb={info?.size_mb ?? 0} />
                    </div>
                </>
            ) : (
                <>
                    <span className="flex items-center gap-1.5 text-tag font-semibold uppercase text-ink-3">
                        {t(`modelTable.roles.${key}`)}
                        <Tags model={model} />
                    </span>
                    <span className="min-w-0 flex-1 truncate text-small">
                        {card.role === "extra" ? model.name : t(`onboarding.model.shorts.${key}`)}
                    </span>
                    <AccuracyTooltip grading={models.grading} model={model} languages={models.grading.langs}>
                        <GradeChip letter={overall.letter} label={overall.label} />
                    </AccuracyTooltip>
                    <SpeedTooltip grading={models.grading} model={model} streaming={model.capabilities.streaming}>
                        <SpeedBars level={speedLevel(models.grading.wait(model))} />
                    </SpeedTooltip>
                    <span className="shrink-0 whitespace-nowrap text-label text-ink-3">{formatModelSize(info?.size_mb)}</span>
                </>
            )}
            {busy && (
                <div className="absolute inset-x-0 bottom-0 h-[3px]">
                    <div className="h-full bg-background-ui" style={{ width: `${progress * 100}%` }} />
                </div>
            )}
        </div>
    );
}

type ListProps = {
    models: OnboardingModels;
    selectedId: string | null;
    filters: ReturnType<typeof useModelFilters>["filters"];
    setFilters: ReturnType<typeof useModelFilters>["setFilters"];
    matches: ReturnType<typeof useModelFilters>["matches"];
    onEscape?: () => void;
    onPick: (id: string) => void;
};

function FullList({ models, selectedId, filters, setFilters, matches, onEscape, onPick }: ListProps) {
    const { t } = useTranslation();
    const entryOf = (model: CatalogModel) => {
        const info = models.infoFor(model);
        return info ? { ...modelRowEntry(info), id: model.id } : undefined;
    };
    const rows = (list: { model: CatalogModel }[]) =>
        list.map((e) => entryOf(e.model)).filter((e): e is NonNullable<typeof e> => e !== undefined && matches(e));
    const sections: TableSection[] = [
        { key: "fits", label: t("onboarding.model.model"), rows: rows([...models.groups.picks, ...models.groups.others]) },
        { key: "partial", label: t("modelTable.missingLanguage"), rows: rows(models.groups.partial) },
    ].filter((s) => s.rows.length > 0);
    return (
        <div className="flex min-h-0 flex-1 flex-col">
            <ModelTable
                grading={models.grading}
                filters={filters}
                setFilters={setFilters}
                sections={sections}
                focusOnMount
                onEscape={onEscape}
                renderRow={(entry) => {
                    const model = models.offered.find((m) => m.id === entry.id);
                    const state = models.downloadState(model);
                    const download =
                        state.state === "checking"
                            ? ({ state: "checking", percent: 100 } as const)
                            : state.state === "downloading"
                              ? ({ state: "downloading", percent: downloadPercent(state) } as const)
                              : null;
                    const selected = entry.id === selectedId;
                    return (
                        <ModelRow
                            key={entry.id}
                            entry={entry}
                            selected={selected}
                            mark={selected ? <CheckCircle2 size={16} className="text-background-ui" /> : undefined}
                            download={download}
                            onActivate={() => onPick(entry.id)}
                        />
                    );
                }}
            />
        </div>
    );
}
