// The onboarding: six steps from the languages to a practice dictation, with the effects that span the
// whole flow (adopting a download, selecting the model once it is on disk, the activation mode).
import { useCallback, useEffect, useRef } from "react";
import { commands } from "../bindings";
import i18n from "../i18n";
import { useModelStore } from "../stores/modelStore";
import { useSettings } from "../stores/useSettings";
import { ModelStep } from "./model/ModelStep";
import { DownloadStatusLine } from "./model/DownloadStatusLine";
import { chooseOnboardingModel, useOnboardingModels } from "./model/onboardingModels";
import { clearOnboardingProgress, SETTING_OF_SCRIPT, useOnboarding, type OnboardingStep } from "./onboardingState";
import { usePermissionMonitor } from "./permissions/permissionMonitor";
import { PermissionsStep } from "./permissions/PermissionsStep";
import { DemoStep } from "./practice/DemoStep";
import { PracticeStep } from "./practice/PracticeStep";
import { currentStep, neighbourStep, visibleSteps } from "./steps";
import { isChineseChoice, WelcomeStep } from "./WelcomeStep";

type Props = { preview?: boolean; previewStep?: OnboardingStep; onComplete: () => void };

export function OnboardingFlow({ preview = false, previewStep, onComplete }: Props) {
    const monitor = usePermissionMonitor(preview);
    const onboarding = useOnboarding();
    const { settings, isLoading, updateSetting } = useSettings();
    const models = useOnboardingModels();
    const currentModel = useModelStore((s) => s.currentModel);

    useEffect(() => {
        const language = i18n.language;
        const store = useOnboarding.getState();
        store.reset(preview);
        if (preview && previewStep) store.set({ step: previewStep });
        return () => {
            if (!preview) return;
            useOnboarding.getState().reset(false);
            if (i18n.language !== language) void i18n.changeLanguage(language);
        };
    }, [preview, previewStep]);

    const visible = visibleSteps(monitor.needed, onboarding.welcomeBack);
    const step = currentStep(onboarding.step, visible);
    const progress = { index: visible.indexOf(step), count: visible.length };
    const { set, returnTo, downloadId } = onboarding;
    const findOffered = (id: string | null) => (id ? models.offered.find((m) => m.id === id) : undefined);
    const current = findOffered(downloadId);
    const currentState = models.downloadState(current);

    // Adopting a download: the one cut short by a restart turns into "failed"; without one, a model
    // already on disk becomes the onboarding's.
    useEffect(() => {
        if (preview || models.offered.length === 0) return;
        const { downloadId: id, set: update } = useOnboarding.getState();
        if (id) {
            const model = models.offered.find((m) => m.id === id);
            if (model && models.downloadState(model).state === "none") update({ downloadFailed: true });
            return;
        }
        const onDisk = models.offered.filter((m) => models.infoFor(m)?.is_downloaded);
        if (onDisk.length === 0) return;
        const selected = settings?.selected_model ? models.catalogFor(settings.selected_model) : undefined;
        const adopted =
            onDisk.find((m) => m.id === selected?.id) ?? onDisk.find((m) => models.picks.some((p) => p.model.id === m.id)) ?? onDisk[0];
        update({ downloadId: adopted?.id ?? null });
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [preview, models.offered.length]);

    // The chosen model becomes the active one as soon as it is on disk.
    const currentInfo = current ? models.infoFor(current) : undefined;
    const onDisk = currentInfo?.is_downloaded === true && currentState.state === "ready";
    useEffect(() => {
        if (preview || !onDisk || !currentInfo || currentModel === currentInfo.id) return;
        void useModelStore.getState().selectModel(currentInfo.id);
    }, [preview, onDisk, currentInfo, currentModel]);

    // The practice teaches holding and tapping, which only this mode allows.
    const activationSet = useRef(false);
    useEffect(() => {
        if (preview || isLoading || !settings || activationSet.current) return;
        activationSet.current = true;
        if (settings.shortcut_activation !== "hold_or_toggle") void updateSetting("shortcut_activation", "hold_or_toggle");
    }, [preview, isLoading, settings, updateSetting]);

    const finishing = useRef(false);
    const finish = useCallback(async () => {
        if (finishing.current) return;
        finishing.current = true;
        const { atLogin, preview: inPreview } = useOnboarding.getState();
        if (!inPreview) {
            await updateSetting("autostart_enabled", atLogin);
            try {
                await commands.completeOnboarding();
            } catch (fault) {
                console.error("Failed to complete onboarding:", fault);
            }
        }
        onComplete();
        if (!inPreview) clearOnboardingProgress();
    }, [onComplete, updateSetting]);

    if (!monitor.checked) return null;

    const go = (target: OnboardingStep) => set(target === returnTo ? { step: target, returnTo: null } : { step: target });
    const next = () => {
        const following = neighbourStep(step, visible, 1);
        if (following) go(following);
        else void finish();
    };
    const back = () => {
        const before = neighbourStep(step, visible, -1);
        if (before) go(before);
    };
    const advance = () => (returnTo ? go(returnTo) : next());

    const choose = (id: string) => {
        chooseOnboardingModel(models, id, useOnboarding.getState().downloadId);
        set({ modelId: id, downloadId: id });
        advance();
    };
    const ready = currentState.state === "ready";
    const download = <DownloadStatusLine models={models} model={current} />;

    if (step === "welcome")
        return (
            <WelcomeStep
                progress={progress}
                onChooseAppLanguage={(code) => {
                    void i18n.changeLanguage(code);
                    if (!preview) void updateSetting("app_language", code);
                }}
                onContinue={() => {
                    const { languages, script } = useOnboarding.getState();
                    if (!preview) {
                        void updateSetting("spoken_languages", languages);
                        if (languages.some(isChineseChoice)) void updateSetting("chinese_script", SETTING_OF_SCRIPT[script] as never);
                    }
                    advance();
                }}
            />
        );
    if (step === "permissions") return <PermissionsStep monitor={monitor} progress={progress} onBack={back} onContinue={next} />;
    if (step === "model")
        return <ModelStep progress={progress} models={models} onBack={returnTo ? () => go(returnTo) : back} onChoose={choose} />;
    if (step === "demo")
        return (
            <DemoStep
                progress={progress}
                ready={ready}
                downloadFailed={currentState.state === "failed"}
                download={download}
                onRetry={() => downloadId && chooseOnboardingModel(models, downloadId, downloadId)}
                onBack={back}
                onContinue={next}
            />
        );
    const practiceModel = current ?? (settings?.selected_model ? models.catalogFor(settings.selected_model) : undefined);
    return (
        <PracticeStep
            progress={progress}
            finished={step === "done"}
            model={practiceModel}
            ready={ready}
            download={download}
            onChangeModel={() => go("model")}
            onEdit={(target) => set({ step: target, returnTo: "done" })}
            onBack={back}
            onArrive={() => go("done")}
            onUnfinish={() => go("try")}
            onDone={() => void finish()}
        />
    );
}
