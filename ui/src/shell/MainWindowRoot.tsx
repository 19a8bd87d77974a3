// The main window: decides once per load between the onboarding, the permission and migration screens
// and the settings, lays out the settings and turns the core's errors into toasts.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast, Toaster } from "sonner";
import { commands } from "../bindings";
import { checkAccessibilityPermission, checkMicrophonePermission } from "../core/plugins";
import { Footer } from "../footer/Footer";
import { textDirection } from "../i18n/languages";
import { AboutPage } from "../pages/about/AboutPage";
import { AdvancedSettings } from "../pages/advanced/AdvancedSettings";
import { DebugSettings } from "../pages/debug/DebugSettings";
import { PostProcessingSettings } from "../pages/postProcessing/PostProcessingSettings";
import { WhatsNewGate } from "../whatsNew/WhatsNewGate";
import { RenderGuard } from "./RenderGuard";
import { GeneralSettings } from "../pages/general/GeneralSettings";
import { HistoryPage, useTranscribeFileAction } from "../history/HistoryPage";
import { deleteRetired } from "../onboarding/migration/migration";
import { ModelsPage } from "../pages/models/ModelsPage";
import { useSettings } from "../stores/useSettings";
import { useSettingsStore } from "../stores/settingsStore";
import { listen } from "../core/ipc";
import { listenForErrorToasts, showStartUpNotices } from "./eventToasts";
import { FileDropZone } from "./FileDropZone";
import { PendingPage } from "./PendingPage";
import { SecureInputBanner } from "./SecureInputBanner";
import { SECTIONS, type SectionId } from "./sections";
import { Sidebar } from "./Sidebar";

// The toasts draw nothing of their own: they take the page's theme tokens, so they follow the theme.
const TOAST_STYLE = {
    unstyled: true,
    classNames: {
        toast: "flex w-[356px] items-center gap-3 rounded-[0.5rem] border border-line bg-background px-4 py-3 text-sm text-text shadow-lg",
        title: "font-medium",
        description: "text-ink-3",
        actionButton:
            "whitespace-nowrap rounded-[0.5rem] border border-line bg-wash px-2 py-1 text-xs font-medium hover:border-background-ui hover:bg-background-ui/20",
    },
};

export type MainWindowView = "flow" | "permissions" | "migration" | "replaceModel" | "done";

// Screens the onboarding brings; until they exist each hands straight on.
type ScreenProps = { onComplete: () => void };
export type ShellScreens = {
    // With `previewStep` the flow shows that step and stores nothing.
    OnboardingFlow: (props: ScreenProps & { previewStep?: string }) => ReactNode;
    PermissionsScreen: (props: ScreenProps) => ReactNode;
    MigrationScreen: (props: ScreenProps & { modelId: string; onChooseAnother: () => void }) => ReactNode;
    ReplacementChooser: (props: ScreenProps & { onBack: () => void }) => ReactNode;
};

function HandOn({ onComplete }: ScreenProps) {
    useEffect(() => onComplete(), [onComplete]);
    return null;
}

const PASS_THROUGH: ShellScreens = {
    OnboardingFlow: HandOn,
    PermissionsScreen: HandOn,
    MigrationScreen: HandOn,
    ReplacementChooser: HandOn,
};

async function showMainWindow() {
    try {
        await commands.showMainWindowCommand();
    } catch (fault) {
        console.warn("Failed to show main window for permission onboarding:", fault);
    }
}

type Decision = { view: MainWindowView; inUseRetiredId: string | null };

// Which screen a fresh page load starts on.
export async function decideView(): Promise<Decision> {
    try {
        const settings = await commands.getAppSettings();
        if (settings.status !== "ok" || settings.data.onboarding_completed !== true)
            return { view: "flow", inUseRetiredId: null };
        const selected = settings.data.selected_model ?? "";
        const retired = await commands.getRetiredModels();
        const inUseRetiredId = retired.some((m) => m.id === selected) ? selected : null;
        let granted = true;
        try {
            const [accessibility, microphone] = await Promise.all([
                checkAccessibilityPermission(),
                checkMicrophonePermission(),
            ]);
            granted = accessibility && microphone;
        } catch (fault) {
            console.warn("Failed to check macOS permissions:", fault);
        }
        if (!granted) {
            await showMainWindow();
            return { view: "permissions", inUseRetiredId };
        }
        return migrationDecision(inUseRetiredId);
    } catch (fault) {
        console.error("Failed to check onboarding status:", fault);
        return { view: "flow", inUseRetiredId: null };
    }
}

async function migrationDecision(inUseRetiredId: string | null): Promise<Decision> {
    if (!inUseRetiredId) return { view: "done", inUseRetiredId: null };
    await showMainWindow();
    return { view: "migration", inUseRetiredId };
}

let inputInitialised = false;

function initialiseInput() {
    if (inputInitialised) return;
    inputInitialised = true;
    Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]).catch((fault) =>
        console.warn("Failed to initialize:", fault),
    );
    const settings = useSettingsStore.getState();
    void settings.refreshAudioDevices();
    void settings.refreshOutputDevices();
}

export function MainWindowRoot({ screens = PASS_THROUGH }: { screens?: ShellScreens }) {
    const { t, i18n } = useTranslation();
    const { settings, updateSetting } = useSettings();
    const [view, setView] = useState<MainWindowView | null>(null);
    const [inUseRetiredId, setInUseRetiredId] = useState<string | null>(null);
    const [activeSection, setActiveSection] = useState<SectionId>("general");
    const [previewStep, setPreviewStep] = useState<string | null>(null);
    const scrollArea = useRef<HTMLDivElement | null>(null);

    useEffect(() => {
        let live = true;
        void decideView().then((decision) => {
            if (!live) return;
            setInUseRetiredId(decision.inUseRetiredId);
            setView(decision.view);
        });
        return () => {
            live = false;
        };
    }, []);

    useEffect(() => {
        if (view === "done") initialiseInput();
    }, [view]);

    useEffect(() => {
        const registrations = listenForErrorToasts(t, (key) => i18n.exists(key));
        void showStartUpNotices(t).catch((fault) => console.error("Failed to read the start-up notices:", fault));
        return () => void registrations.then((list) => list.forEach((unlisten) => unlisten())).catch(() => undefined);
    }, [t, i18n]);

    // The tray's "Transcribe File..." brings the window forward and asks for a file here.
    const transcribeFile = useTranscribeFileAction();
    useEffect(() => {
        const registration = listen("transcribe-file-requested", () => {
            setActiveSection("history");
            transcribeFile();
        });
        return () => void registration.then((unlisten) => unlisten()).catch(() => undefined);
    }, [transcribeFile]);

    const debugMode = settings?.debug_mode ?? false;
    useEffect(() => {
        const onKey = (event: KeyboardEvent) => {
            if (event.key.toLowerCase() !== "d" || !event.shiftKey || !(event.ctrlKey || event.metaKey)) return;
            event.preventDefault();
            void updateSetting("debug_mode", !debugMode);
        };
        document.addEventListener("keydown", onKey);
        return () => document.removeEventListener("keydown", onKey);
    }, [debugMode, updateSetting]);

    useLayoutEffect(() => {
        scrollArea.current?.scrollTo({ top: 0 });
    }, [activeSection]);
    const showHistory = useCallback(() => setActiveSection("history"), []);
    const runModelMigration = useCallback(async () => {
        let retired;
        try {
            retired = await commands.getRetiredModels();
        } catch (fault) {
            console.error("Failed to get retired models:", fault);
            return;
        }
        if (retired.length === 0) {
            toast.info(t("settings.debug.modelMigration.noRetired"));
            return;
        }
        const selected = useSettingsStore.getState().settings?.selected_model;
        setInUseRetiredId((retired.find((m) => m.id === selected) ?? retired[0])?.id ?? null);
        setView("migration");
    }, [t]);

    if (view === null) return null;

    const toaster = <Toaster position="bottom-right" duration={4000} visibleToasts={3} toastOptions={TOAST_STYLE} />;
    const { OnboardingFlow, PermissionsScreen, MigrationScreen, ReplacementChooser } = screens;
    let body: ReactNode;
    if (previewStep)
        body = (
            <>
                <OnboardingFlow previewStep={previewStep} onComplete={() => setPreviewStep(null)} />
                <button
                    type="button"
                    onClick={() => setPreviewStep(null)}
                    className="fixed top-4 end-4 z-[60] rounded-lg border border-line-strong bg-background px-3 py-1 text-sm font-medium shadow hover:bg-wash"
                >
                    {t("settings.debug.onboardingPreview.exitButton")}
                </button>
            </>
        );
    else if (view === "flow") body = <OnboardingFlow onComplete={() => setView("done")} />;
    else if (view === "permissions")
        body = (
            <PermissionsScreen
                onComplete={() => void migrationDecision(inUseRetiredId).then((d) => setView(d.view))}
            />
        );
    else if (view === "migration" && inUseRetiredId)
        body = (
            <MigrationScreen
                modelId={inUseRetiredId}
                onComplete={() => setView("done")}
                onChooseAnother={() => setView("replaceModel")}
            />
        );
    else if (view === "replaceModel")
        body = <ReplacementChooser onBack={() => setView("migration")} onComplete={() => void leaveChooser(setView)} />;
    else {
        const known = SECTIONS.some((s) => s.id === activeSection);
        const section = known ? activeSection : "general";
        body = (
            <div dir={textDirection(i18n.language)} className="flex h-screen min-w-[300px] cursor-default select-none flex-col">
                <RenderGuard context="What's New">
                    <WhatsNewGate />
                </RenderGuard>
                <div className="flex min-h-0 flex-1">
                    <Sidebar settings={settings} active={activeSection} onSelect={setActiveSection} />
                    <div ref={scrollArea} className="min-w-0 flex-1 overflow-y-auto">
                        <div
                            className={`mx-auto flex w-full max-w-3xl flex-col gap-4 p-4 ${
                                section === "models" ? "h-full" : ""
                            }`}
                        >
                            <SecureInputBanner />
                            {section === "models" ? (
                                <ModelsPage onChangeLanguages={() => setActiveSection("general")} />
                            ) : section === "general" ? (
                                <GeneralSettings onPickModel={() => setActiveSection("models")} />
                            ) : section === "advanced" ? (
                                <AdvancedSettings />
                            ) : section === "history" ? (
                                <HistoryPage />
                            ) : section === "about" ? (
                                <AboutPage />
                            ) : section === "debug" ? (
                                <DebugSettings
                                    onPreviewOnboarding={setPreviewStep}
                                    onRunOnboarding={() => setView("flow")}
                                    onRunModelMigration={() => void runModelMigration()}
                                />
                            ) : section === "postprocessing" ? (
                                <PostProcessingSettings />
                            ) : (
                                <PendingPage section={section} />
                            )}
                        </div>
                    </div>
                </div>
                <Footer onShowHistory={showHistory} />
                <FileDropZone onDropped={showHistory} />
            </div>
        );
    }
    return (
        <>
            {body}
            {toaster}
        </>
    );
}

async function leaveChooser(setView: (view: MainWindowView) => void) {
    let retired;
    try {
        retired = await commands.getRetiredModels();
    } catch {
        return;
    }
    for (const model of retired) await deleteRetired(model.id);
    setView("done");
}
