// The migration's way out: the onboarding's model step on its own, for choosing another model.
import { useEffect, useRef } from "react";
import { useModelStore } from "../../stores/modelStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { ModelStep } from "../model/ModelStep";
import { chooseOnboardingModel, useOnboardingModels } from "../model/onboardingModels";
import { clearOnboardingProgress, useOnboarding } from "../onboardingState";

type Props = { onBack: () => void; onComplete: () => void };

export function ReplaceModelScreen({ onBack, onComplete }: Props) {
    const models = useOnboardingModels();
    const downloadId = useOnboarding((s) => s.downloadId);
    const selecting = useRef(false);
    const canSelect = useRef(true);

    useEffect(() => {
        const store = useOnboarding.getState();
        store.reset(false);
        const spoken = useSettingsStore.getState().settings?.spoken_languages ?? [];
        store.set({ ...(spoken.length > 0 ? { languages: spoken } : {}), modelId: null, extraModelId: null, downloadId: null });
    }, []);

    const current = downloadId ? models.offered.find((m) => m.id === downloadId) : undefined;
    const info = current ? models.infoFor(current) : undefined;
    const onDisk = info !== undefined && models.downloadState(current).state === "ready";
    useEffect(() => {
        if (!onDisk || !info || !canSelect.current || selecting.current) return;
        selecting.current = true;
        void useModelStore
            .getState()
            .selectModel(info.id)
            .then((ok) => {
                selecting.current = false;
                if (!ok) return;
                canSelect.current = false;
                clearOnboardingProgress();
                onComplete();
            });
    }, [onDisk, info, onComplete]);

    return (
        <ModelStep
            models={models}
            onBack={onBack}
            onChoose={(id) => {
                if (!chooseOnboardingModel(models, id, useOnboarding.getState().downloadId)) return;
                canSelect.current = true;
                useOnboarding.getState().set({ modelId: id, downloadId: id });
            }}
        />
    );
}
