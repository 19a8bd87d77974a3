import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { osFacts } from "./core/ipc";
import { startLanguage } from "./i18n";
import { MainWindowRoot, type ShellScreens } from "./shell/MainWindowRoot";
import { MigrationScreen } from "./onboarding/migration/MigrationScreen";
import { ReplaceModelScreen } from "./onboarding/migration/ReplaceModelScreen";
import { OnboardingFlow } from "./onboarding/OnboardingFlow";
import { isStep } from "./onboarding/onboardingState";
import { PermissionsScreen } from "./onboarding/permissions/PermissionsStep";
import { useModelStore } from "./stores/modelStore";
import { useTranscriptionJobs } from "./stores/transcriptionJobs";
import "./styles/main.css";
import { startTheme } from "./theme/theme";

startLanguage();
document.documentElement.dataset.platform = osFacts().platform;
startTheme();
void useModelStore.getState().initialize();
void useTranscriptionJobs.getState().start();

const screens: ShellScreens = {
    // The debug page's preview shows one step and stores nothing.
    OnboardingFlow: ({ previewStep, onComplete }) =>
        isStep(previewStep) ? (
            <OnboardingFlow preview previewStep={previewStep} onComplete={onComplete} />
        ) : (
            <OnboardingFlow onComplete={onComplete} />
        ),
    PermissionsScreen,
    MigrationScreen: ({ modelId, onComplete, onChooseAnother }) => (
        <MigrationScreen inUseModelId={modelId} onComplete={onComplete} onChooseAnother={onChooseAnother} />
    ),
    ReplacementChooser: ReplaceModelScreen,
};

createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
        <MainWindowRoot screens={screens} />
    </StrictMode>,
);
