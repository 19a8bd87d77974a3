// The onboarding's view of the speech models: the lineup for the chosen languages, with download states
// that know when the onboarding's own download stopped, and the choice of a model.
import { useMemo } from "react";
import { useShallow } from "zustand/react/shallow";
import type { CatalogModel } from "../../models/catalogTypes";
import type { ModelLineup } from "../../models/lineup";
import { useModelLineup } from "../../models/useModelLineup";
import { downloadStateOf, useModelStore, type DownloadState } from "../../stores/modelStore";
import { useOnboarding } from "../onboardingState";

export type OnboardingDownloadState = DownloadState | { state: "failed" };

export type OnboardingModels = ModelLineup & {
    downloadState(model: CatalogModel | undefined): OnboardingDownloadState;
    startDownload(model: CatalogModel): Promise<void>;
    preview: boolean;
};

export function onboardingDownloadState(
    lineup: ModelLineup,
    model: CatalogModel | undefined,
    onboarding: { downloadId: string | null; downloadFailed: boolean; preview: boolean },
): OnboardingDownloadState {
    if (onboarding.preview) return { state: "ready" };
    const info = model ? lineup.infoFor(model) : undefined;
    if (!model || !info) return { state: "none" };
    const state = downloadStateOf(useModelStore.getState(), info.id);
    if (state.state === "none" && model.id === onboarding.downloadId && onboarding.downloadFailed) return { state: "failed" };
    return state;
}

export function useOnboardingModels(): OnboardingModels {
    const languages = useOnboarding((s) => s.languages);
    const downloadId = useOnboarding((s) => s.downloadId);
    const downloadFailed = useOnboarding((s) => s.downloadFailed);
    const preview = useOnboarding((s) => s.preview);
    const lineup = useModelLineup(languages.length > 0 ? languages : ["en"]);
    // Re-render on every download change of the store.
    const downloads = useModelStore(useShallow((s) => [s.downloadingModels, s.verifyingModels, s.downloadProgress, s.models]));
    return useMemo(() => {
        const onboarding = { downloadId, downloadFailed, preview };
        return {
            ...lineup,
            preview,
            downloadState: (model) => onboardingDownloadState(lineup, model, onboarding),
            async startDownload(model) {
                const info = lineup.infoFor(model);
                if (!info || preview) return;
                const { set } = useOnboarding.getState();
                set({ downloadFailed: false });
                const finished = await useModelStore.getState().downloadModel(info.id);
                const onDisk = useModelStore.getState().models.find((m) => m.id === info.id)?.is_downloaded === true;
                if (!finished && !onDisk && useOnboarding.getState().downloadId === model.id) set({ downloadFailed: true });
            },
        };
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [lineup, downloadId, downloadFailed, preview, ...downloads]);
}

// Cancels another running onboarding download and starts this model's unless it is on disk or already
// running. False when the model is not offered.
export function chooseOnboardingModel(models: OnboardingModels, id: string, currentDownloadId: string | null): boolean {
    const model = models.offered.find((m) => m.id === id);
    const info = model ? models.infoFor(model) : undefined;
    if (!model || !info) return false;
    if (models.preview) return true;
    const current = currentDownloadId ? models.offered.find((m) => m.id === currentDownloadId) : undefined;
    const currentState = models.downloadState(current);
    if (current && current.id !== id && currentState.state === "downloading") {
        const currentInfo = models.infoFor(current);
        if (currentInfo) void useModelStore.getState().cancelDownload(currentInfo.id);
    }
    const onDisk = models.downloadState(model).state === "ready";
    const isCurrent = current?.id === id;
    if (!onDisk && (!isCurrent || currentState.state === "failed" || currentState.state === "none"))
        void models.startDownload(model);
    return true;
}
