// Replaces models of the old file format: the user picks which, the replacements download together,
// the in-use one is selected and the old files are removed.
import { Check, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { commands, type RetiredModel } from "../../bindings";
import { downloadSpeed, downloadTime, formatModelSize } from "../../models/format";
import { ProgressRing } from "../../models/table/metrics";
import { useModelStore } from "../../stores/modelStore";
import { OnboardingShell, PrimaryButton, ScreenHeader } from "../OnboardingShell";
import { deleteRetired, inUseFirst, pairsOf, remainingSeconds, type Pair, type RowState } from "./migration";

type Props = { inUseModelId: string; onComplete: () => void; onChooseAnother: () => void };

export function MigrationScreen({ inUseModelId, onComplete, onChooseAnother }: Props) {
    const { t } = useTranslation();
    const store = useModelStore();
    const [retired, setRetired] = useState<RetiredModel[] | null>(null);
    const [phase, setPhase] = useState<"choose" | "migrating">("choose");
    const [chosen, setChosen] = useState<Set<string>>(new Set([inUseModelId]));
    const [results, setResults] = useState<Map<string, "done" | "failed">>(new Map());
    const handled = useRef(new Set<string>());
    const completed = useRef(false);
    const loaded = useRef(false);

    useEffect(() => {
        if (store.loading || loaded.current) return;
        loaded.current = true;
        commands
            .getRetiredModels()
            .then((list) => {
                setRetired(inUseFirst(list, inUseModelId));
                setChosen(new Set([inUseModelId]));
            })
            .catch((fault: unknown) => {
                console.error("Failed to list retired models:", fault);
                onChooseAnother();
            });
    }, [store.loading, inUseModelId, onChooseAnother]);

    const pairs = retired ? pairsOf(retired, store.models) : [];
    const chosenPairs = pairs.filter((p) => chosen.has(p.retired.id));
    const inUsePair = chosenPairs.find((p) => p.retired.id === inUseModelId) ?? chosenPairs[0];
    const toDownload = chosenPairs.filter((p) => !p.replacement.is_downloaded);
    const totalSize = toDownload.reduce((sum, p) => sum + p.replacement.size_mb, 0);
    const isReady = (p: Pair) => {
        const info = store.models.find((m) => m.id === p.replacement.id);
        return info?.is_downloaded === true && !store.downloadingModels.has(p.replacement.id) && !store.verifyingModels.has(p.replacement.id);
    };
    const rowState = (p: Pair): RowState => {
        if (!chosen.has(p.retired.id) || phase === "choose") return "idle";
        const result = results.get(p.retired.id);
        if (result === "done") return "ready";
        if (result === "failed") return "failed";
        if (!store.downloadingModels.has(p.replacement.id)) return 100;
        return store.downloadProgress.get(p.replacement.id)?.percentage ?? 0;
    };
    const busy = chosenPairs.some((p) => typeof rowState(p) === "number");
    const setResult = (id: string, value: "done" | "failed" | null) =>
        setResults((m) => {
            const next = new Map(m);
            if (value) next.set(id, value);
            else next.delete(id);
            return next;
        });

    const download = (p: Pair) => {
        setResult(p.retired.id, null);
        void useModelStore
            .getState()
            .downloadModel(p.replacement.id)
            .then((ok) => !ok && setResult(p.retired.id, "failed"));
    };

    // Switching: each chosen replacement that is ready is selected (the in-use one) and its old files go.
    useEffect(() => {
        if (phase !== "migrating") return;
        for (const p of chosenPairs) {
            if (handled.current.has(p.retired.id) || results.get(p.retired.id) === "failed" || !isReady(p)) continue;
            handled.current.add(p.retired.id);
            void (async () => {
                if (p === inUsePair && !(await useModelStore.getState().selectModel(p.replacement.id))) {
                    toast.error(t("onboarding.errors.selectModel"));
                    handled.current.delete(p.retired.id);
                    setResult(p.retired.id, "failed");
                    return;
                }
                await deleteRetired(p.retired.id);
                setResult(p.retired.id, "done");
            })();
        }
    });

    // Completing, once: the in-use pair is done and every chosen pair has a result.
    useEffect(() => {
        if (phase !== "migrating" || completed.current) return;
        const inUseDone = !inUsePair || results.get(inUsePair.retired.id) === "done";
        if (!inUseDone || !chosenPairs.every((p) => results.has(p.retired.id))) return;
        completed.current = true;
        void (async () => {
            for (const p of pairs.filter((p) => !chosen.has(p.retired.id))) await deleteRetired(p.retired.id);
            onComplete();
        })();
    });

    if (retired === null) return null;

    const start = () => {
        setPhase("migrating");
        toDownload.forEach(download);
    };
    let primary = null;
    if (phase === "choose")
        primary =
            chosenPairs.length === 0 ? (
                <PrimaryButton onClick={onChooseAnother}>{t("onboarding.migration.chooseAnother")}</PrimaryButton>
            ) : (
                <PrimaryButton onClick={start}>
                    {toDownload.length > 0
                        ? t("onboarding.migration.download", { size: formatModelSize(totalSize) })
                        : t("onboarding.migration.continue")}
                </PrimaryButton>
            );
    else if (inUsePair && results.get(inUsePair.retired.id) === "failed" && !busy)
        primary = <PrimaryButton onClick={onChooseAnother}>{t("onboarding.migration.chooseAnother")}</PrimaryButton>;

    let hint = null;
    const inUseFailed = inUsePair !== undefined && results.get(inUsePair.retired.id) === "failed";
    if (phase === "migrating" && (busy || !inUseFailed)) {
        const running = chosenPairs.flatMap((p) => {
            const state = rowState(p);
            return typeof state === "number" && state < 100
                ? [{ state, sizeMb: p.replacement.size_mb, progress: store.downloadProgress.get(p.replacement.id) }]
                : [];
        });
        const { seconds, speed } = remainingSeconds(running);
        const time = seconds !== null ? downloadTime(seconds) : undefined;
        hint = (
            <span className="flex items-center justify-end gap-2">
                <Loader2 size={14} className="animate-spin" aria-hidden />
                {time && <span>{t("onboarding.download.timeLeft", { time })}</span>}
                {speed > 0 && <span>{downloadSpeed(speed)}</span>}
            </span>
        );
    }

    const several = pairs.length > 1;
    return (
        <OnboardingShell
            left={
                phase === "choose" && chosenPairs.length > 0 ? (
                    <button type="button" className="onboarding-link" onClick={onChooseAnother}>
                        {t("onboarding.migration.chooseAnother")}
                    </button>
                ) : undefined
            }
            hint={hint}
            primary={primary}
        >
            <ScreenHeader title={t("onboarding.migration.title")} subtitle={t("onboarding.migration.description")} />
            <div className="min-h-0 overflow-y-auto rounded-panel border border-line" role={several ? "group" : undefined}>
                {pairs.map((p) => {
                    const state = rowState(p);
                    const isChosen = chosen.has(p.retired.id);
                    const toggle = () =>
                        setChosen((set) => {
                            const next = new Set(set);
                            if (next.has(p.retired.id)) next.delete(p.retired.id);
                            else next.add(p.retired.id);
                            return next;
                        });
                    const interactive = several && phase === "choose";
                    return (
                        <div
                            key={p.retired.id}
                            role={several ? "checkbox" : undefined}
                            aria-checked={several ? isChosen : undefined}
                            tabIndex={interactive ? 0 : undefined}
                            onClick={interactive ? toggle : undefined}
                            onKeyDown={(e) => interactive && (e.key === " " || e.key === "Enter") && (e.preventDefault(), toggle())}
                            className={`flex items-center gap-3 border-b border-line p-4 last:border-b-0 ${interactive ? "cursor-pointer" : ""}`}
                        >
                            {several && (
                                <span
                                    className={`grid h-5 w-5 place-items-center rounded-full border ${isChosen ? "border-background-ui bg-background-ui text-white" : "border-line-strong"} ${phase === "choose" ? "" : "opacity-50"}`}
                                >
                                    {isChosen && <Check size={12} strokeWidth={3} aria-hidden />}
                                </span>
                            )}
                            <div className="flex min-w-0 flex-1 flex-col">
                                <strong className="text-name">{p.replacement.name}</strong>
                                <span className="flex items-center gap-2 text-small text-ink-2">
                                    {t("onboarding.migration.replaces", { name: p.retired.name })}
                                    <span className="rounded-chip bg-wash/20 px-1.5 text-tag">{t("onboarding.migration.oldFormat")}</span>
                                </span>
                            </div>
                            <RowEnd state={state} onDisk={isChosen && p.replacement.is_downloaded} sizeMb={p.replacement.size_mb} onRetry={() => {
                                setResult(p.retired.id, null);
                                handled.current.delete(p.retired.id);
                                if (!isReady(p)) download(p);
                            }} />
                        </div>
                    );
                })}
            </div>
        </OnboardingShell>
    );
}

function RowEnd({ state, onDisk, sizeMb, onRetry }: { state: RowState; onDisk: boolean; sizeMb: number; onRetry: () => void }) {
    const { t } = useTranslation();
    if (state === "failed")
        return (
            <span className="flex items-center gap-2">
                <span className="text-small text-error">{t("onboarding.migration.failed")}</span>
                <button
                    type="button"
                    className="cursor-pointer rounded-control border border-line-strong px-2 py-0.5 text-small"
                    onClick={(e) => {
                        e.stopPropagation();
                        onRetry();
                    }}
                >
                    {t("onboarding.migration.retry")}
                </button>
            </span>
        );
    if (state === "ready" || onDisk)
        return (
            <span className="grid h-5 w-5 place-items-center rounded-full bg-moss text-background" aria-label={t("modelSelector.modelReady")} role="img">
                <Check size={12} strokeWidth={3} aria-hidden />
            </span>
        );
    if (typeof state === "number")
        return (
            <span className="flex items-center gap-2 text-small tabular-nums">
                {Math.round(state)}%
                <ProgressRing value={state / 100} size={22} />
            </span>
        );
    return <span className="text-small text-ink-3">{formatModelSize(sizeMb)}</span>;
}
