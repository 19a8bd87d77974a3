// The footer's model state and menu of downloaded models, with the progress of running downloads.
import { ChevronUp } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { commands, type ModelInfo } from "../bindings";
import { listen } from "../core/ipc";
import { modelRowEntry } from "../models/table/rowEntry";
import { LANGUAGE_DETECTOR_ID, useModelStore } from "../stores/modelStore";
import { jobsBusyNow, useJobsBusy } from "../stores/transcriptionJobs";
import { DownloadBars } from "./DownloadBars";
import { useMenuFit } from "../components/menuFit";

export type ModelStatus = "ready" | "loading" | "error" | "unloaded" | "none";
type DotState = ModelStatus | "downloading" | "verifying";

const DOT: Record<DotState, { colour: string; pulse: boolean }> = {
    ready: { colour: "bg-moss", pulse: false },
    loading: { colour: "bg-warning", pulse: true },
    downloading: { colour: "bg-logo-primary", pulse: true },
    verifying: { colour: "bg-background-ui", pulse: true },
    error: { colour: "bg-error", pulse: false },
    unloaded: { colour: "bg-ink-3", pulse: false },
    none: { colour: "bg-error", pulse: false },
};

const SWITCH_DELAY_MS = 500;

type StateEvent = { event_type?: string; error?: string | null };

export function ModelSelector() {
    const { t } = useTranslation();
    const models = useModelStore((s) => s.models);
    const currentModel = useModelStore((s) => s.currentModel);
    const downloadProgress = useModelStore((s) => s.downloadProgress);
    const verifyingModels = useModelStore((s) => s.verifyingModels);
    const selectModel = useModelStore((s) => s.selectModel);
    const busy = useJobsBusy();
    const [status, setStatus] = useState<ModelStatus>("unloaded");
    const [errorText, setErrorText] = useState<string | null>(null);
    const [open, setOpen] = useState(false);
    const [pending, setPending] = useState<string | null>(null);
    const root = useRef<HTMLDivElement | null>(null);
    const menu = useRef<HTMLDivElement | null>(null);
    useMenuFit(menu, open, { preferred: "above", tallest: Math.round(window.innerHeight * 0.6) });

    const nameOf = (info: ModelInfo | undefined) => (info ? modelRowEntry(info).name : undefined);

    useEffect(() => {
        if (currentModel === "") {
            setStatus("none");
            return;
        }
        let live = true;
        commands
            .getTranscriptionModelStatus()
            .then((answer) => {
                if (!live || answer.status !== "ok") return;
                setStatus(answer.data === currentModel ? "ready" : "unloaded");
            })
            .catch(() => {
                if (!live) return;
                setStatus("error");
                setErrorText("Failed to check model status");
            });
        return () => {
            live = false;
        };
    }, [currentModel]);

    useEffect(() => {
        const registrations = [
            listen<StateEvent>("model-state-changed", ({ payload }) => {
                switch (payload?.event_type) {
                    case "loading_started":
                        setStatus("loading");
                        setErrorText(null);
                        break;
                    case "loading_completed":
                        setStatus("ready");
                        setErrorText(null);
                        setPending(null);
                        break;
                    case "loading_failed":
                        setStatus("error");
                        setErrorText(payload.error || "Failed to load model");
                        setPending(null);
                        break;
                    case "unloaded":
                        setStatus("unloaded");
                        setErrorText(null);
                        break;
                }
            }),
            listen<string>("model-download-complete", ({ payload }) => {
                if (payload === LANGUAGE_DETECTOR_ID) return;
                // A switch begun meanwhile (the models page's own, or the user's) wins: switching again
                // would reload the model or undo the user's choice, and a second load refuses the next one.
                const seen = useModelStore.getState().selectionsStarted;
                const overtaken = () => useModelStore.getState().selectionsStarted !== seen;
                window.setTimeout(() => {
                    void (async () => {
                        try {
                            if (overtaken()) return;
                            if ((await commands.isRecording()) || jobsBusyNow() || overtaken()) return;
                            setPending(payload);
                            setErrorText(null);
                            setOpen(false);
                            if (!(await selectModel(payload))) setPending(null);
                        } catch {
                            // A switch that cannot happen now leaves the current model in place.
                        }
                    })();
                }, SWITCH_DELAY_MS);
            }),
        ];
        const onPress = (event: PointerEvent) => {
            if (!root.current?.contains(event.target as Node)) setOpen(false);
        };
        document.addEventListener("pointerdown", onPress);
        return () => {
            document.removeEventListener("pointerdown", onPress);
            for (const r of registrations) void r.then((unlisten) => unlisten()).catch(() => undefined);
        };
    }, [selectModel]);

    const shownId = pending ?? currentModel;
    const shown = models.find((m) => m.id === shownId);
    const progress = [...downloadProgress.values()];
    const dot: DotState = verifyingModels.size > 0 ? "verifying" : progress.length > 0 ? "downloading" : status;

    const text = (() => {
        if (verifyingModels.size === 1) {
            const [id] = [...verifyingModels];
            const name = nameOf(models.find((m) => m.id === id)) ?? t("modelSelector.verifyingGeneric").replace("...", "");
            return t("modelSelector.verifying", { modelName: name });
        }
        if (verifyingModels.size > 1) return t("modelSelector.verifyingGeneric");
        if (progress.length === 1)
            return t("modelSelector.downloading", {
                percentage: Math.min(100, Math.max(0, Math.round(progress[0]?.percentage ?? 0))),
            });
        if (progress.length > 1) return t("modelSelector.downloadingMultiple", { count: progress.length });
        switch (status) {
            case "ready":
                return nameOf(shown) ?? t("modelSelector.modelReady");
            case "loading":
                return shown ? t("modelSelector.loading", { modelName: nameOf(shown) }) : t("modelSelector.loadingGeneric");
            case "error":
                return errorText ?? t("modelSelector.modelError");
            case "unloaded":
                return nameOf(shown) ?? t("modelSelector.modelUnloaded");
            case "none":
                return t("modelSelector.noModelDownloadRequired");
        }
    })();

    const choose = async (id: string) => {
        if (busy) return;
        setPending(id);
        setErrorText(null);
        setOpen(false);
        if (!(await selectModel(id))) {
            setPending(null);
            setStatus("error");
            setErrorText("Failed to switch model");
        }
    };
    const onEntryKey = (event: KeyboardEvent<HTMLDivElement>, id: string) => {
        if (event.key !== "Enter" && event.key !== " ") return;
        event.preventDefault();
        void choose(id);
    };

    const downloaded = models.filter((m) => m.is_downloaded);
    const { colour, pulse } = DOT[dot];
    const pulsing = dot === "ready" ? busy : pulse;

    return (
        <div ref={root} className="relative flex items-center gap-2">
            <button
                type="button"
                title={`Model status: ${text}`}
                onClick={() => setOpen((v) => !v)}
                aria-expanded={open}
                className="flex items-center gap-1.5 hover:text-text"
            >
                <span
                    data-dot={dot}
                    aria-hidden
                    className={`h-2 w-2 rounded-full ${colour} ${pulsing ? "motion-safe:animate-pulse" : ""}`}
                />
                <span className="max-w-[7rem] truncate">{text}</span>
                <ChevronUp size={12} aria-hidden className={`transition-transform ${open ? "" : "rotate-180"}`} />
            </button>
            <DownloadBars
                size="medium"
                showSpeed={progress.length === 1}
                entries={progress.map((p) => ({
                    id: p.model_id,
                    percentage: p.percentage,
                    ...(p.bytes_per_sec !== undefined ? { speed: p.bytes_per_sec / 1_048_576 } : {}),
                }))}
            />
            {open && (
                <div
                    ref={menu}
                    role="menu"
                    className="absolute bottom-full start-0 z-40 mb-2 max-h-[60vh] w-64 overflow-y-auto rounded-lg border border-line bg-background py-2 shadow-lg"
                >
                    {busy && (
                        <p className="border-b border-line/40 px-3 pb-2 text-small text-ink-2">
                            {t("modelSelector.lockedWhileTranscribing")}
                        </p>
                    )}
                    {downloaded.length === 0 ? (
                        <p className="px-3 py-1 text-small">{t("modelSelector.noModelsAvailable")}</p>
                    ) : (
                        downloaded.map((model) => {
                            const entry = modelRowEntry(model);
                            const active = model.id === shownId;
                            return (
                                <div
                                    key={model.id}
                                    role="menuitemradio"
                                    aria-checked={active}
                                    aria-disabled={busy || undefined}
                                    tabIndex={busy ? -1 : 0}
                                    onClick={() => void choose(model.id)}
                                    onKeyDown={(e) => onEntryKey(e, model.id)}
                                    className={`flex items-start justify-between gap-2 px-3 py-1.5 ${
                                        busy ? "cursor-not-allowed opacity-50" : "cursor-pointer hover:bg-wash/10"
                                    } ${active ? "bg-background-ui/10 text-background-ui" : ""}`}
                                >
                                    <span className="min-w-0">
                                        <span className="flex items-center gap-1.5 text-small">
                                            {entry.name}
                                            {model.is_custom && (
                                                <span className="text-[10px] uppercase text-ink-3">{t("modelSelector.custom")}</span>
                                            )}
                                            {model.supports_streaming && (
                                                <span className="text-[10px] uppercase text-background-ui">
                                                    {t("modelSelector.streaming")}
                                                </span>
                                            )}
                                        </span>
                                        <span className="block text-xs italic text-ink-3">{entry.description}</span>
                                    </span>
                                    {active && <span className="text-xs">{t("modelSelector.active")}</span>}
                                </div>
                            );
                        })
                    )}
                </div>
            )}
        </div>
    );
}
