// The onboarding's progress: one observable store, saved to local storage after every change so that a
// restart resumes on the same step with the same choices.
import { create } from "zustand";
import { defaultSpokenLanguages } from "../languages/spokenLanguages";

export const ONBOARDING_STEPS = ["welcome", "permissions", "model", "demo", "try", "done"] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

export const CHINESE_SCRIPTS = ["zh-Hans", "zh-Hant", "zh-HK"] as const;
export type ChineseScript = (typeof CHINESE_SCRIPTS)[number];

export type Lessons = { hold: boolean; tap: boolean };

export type OnboardingProgress = {
    step: OnboardingStep;
    languages: string[];
    script: ChineseScript;
    modelId: string | null;
    extraModelId: string | null;
    downloadId: string | null;
    welcomeBack: boolean;
    lessons: Lessons;
    returnTo: OnboardingStep | null;
    atLogin: boolean;
};

export type OnboardingFields = OnboardingProgress & { preview: boolean; downloadFailed: boolean };

export type OnboardingState = OnboardingFields & {
    set(partial: Partial<OnboardingFields>): void;
    setLessons(partial: Partial<Lessons>): void;
    reset(preview: boolean): void;
};

export const ONBOARDING_STORAGE_KEY = "tarvo.onboarding";

const SCRIPT_OF_SETTING: Record<string, ChineseScript> = {
    simplified: "zh-Hans",
    traditional_tw: "zh-Hant",
    traditional_hk: "zh-HK",
};
export const SETTING_OF_SCRIPT: Record<ChineseScript, string> = {
    "zh-Hans": "simplified",
    "zh-Hant": "traditional_tw",
    "zh-HK": "traditional_hk",
};

export function defaultChineseScript(
    systemScript: string | null | undefined = window.__TARVO_SYSTEM_LANGUAGES__?.chinese_script,
    viewLanguage: string = navigator.language ?? "",
): ChineseScript {
    const mapped = systemScript ? SCRIPT_OF_SETTING[systemScript] : undefined;
    if (mapped) return mapped;
    const tag = viewLanguage.toLowerCase();
    if (tag.includes("hk") || tag.includes("mo")) return "zh-HK";
    if (tag.includes("tw") || tag.includes("hant")) return "zh-Hant";
    return "zh-Hans";
}

export function defaultProgress(): OnboardingProgress {
    return {
        step: "welcome",
        languages: defaultSpokenLanguages(),
        script: defaultChineseScript(),
        modelId: null,
        extraModelId: null,
        downloadId: null,
        welcomeBack: false,
        lessons: { hold: false, tap: false },
        returnTo: null,
        atLogin: true,
    };
}

export const isStep = (v: unknown): v is OnboardingStep => ONBOARDING_STEPS.includes(v as OnboardingStep);
const isTextOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";

// Each field that fails its check falls back alone; anything that is not an object is no progress.
export function parseProgress(raw: string | null): OnboardingProgress {
    const defaults = defaultProgress();
    let stored: unknown;
    try {
        stored = JSON.parse(raw ?? "null");
    } catch {
        return defaults;
    }
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return defaults;
    const s = stored as Record<string, unknown>;
    const lessons = s.lessons as Record<string, unknown> | null | undefined;
    return {
        step: isStep(s.step) ? s.step : defaults.step,
        languages:
            Array.isArray(s.languages) && s.languages.every((l) => typeof l === "string")
                ? (s.languages as string[])
                : defaults.languages,
        script: CHINESE_SCRIPTS.includes(s.script as ChineseScript) ? (s.script as ChineseScript) : defaults.script,
        modelId: isTextOrNull(s.modelId) ? s.modelId : defaults.modelId,
        extraModelId: isTextOrNull(s.extraModelId) ? s.extraModelId : defaults.extraModelId,
        downloadId: isTextOrNull(s.downloadId) ? s.downloadId : defaults.downloadId,
        welcomeBack: typeof s.welcomeBack === "boolean" ? s.welcomeBack : defaults.welcomeBack,
        lessons:
            typeof lessons === "object" && lessons !== null && typeof lessons.hold === "boolean" && typeof lessons.tap === "boolean"
                ? { hold: lessons.hold, tap: lessons.tap }
                : defaults.lessons,
        returnTo: s.returnTo === null || isStep(s.returnTo) ? (s.returnTo as OnboardingStep | null) : defaults.returnTo,
        atLogin: typeof s.atLogin === "boolean" ? s.atLogin : defaults.atLogin,
    };
}

function readStored(): string | null {
    try {
        return localStorage.getItem(ONBOARDING_STORAGE_KEY);
    } catch {
        return null;
    }
}

function save(state: OnboardingFields): void {
    if (state.preview) return;
    const record: OnboardingProgress = {
        step: state.step,
        languages: state.languages,
        script: state.script,
        modelId: state.modelId,
        extraModelId: state.extraModelId,
        downloadId: state.downloadId,
        welcomeBack: state.welcomeBack,
        lessons: state.lessons,
        returnTo: state.returnTo,
        atLogin: state.atLogin,
    };
    try {
        localStorage.setItem(ONBOARDING_STORAGE_KEY, JSON.stringify(record));
    } catch {
        // Without storage the flow still works; it only cannot resume after a restart.
    }
}

export function createOnboardingStore() {
    return create<OnboardingState>()((setState, get) => ({
        ...parseProgress(readStored()),
        preview: false,
        downloadFailed: false,
        set(partial) {
            setState(partial);
            save(get());
        },
        setLessons(partial) {
            setState({ lessons: { ...get().lessons, ...partial } });
            save(get());
        },
        reset(preview) {
            setState({ ...(preview ? defaultProgress() : parseProgress(readStored())), preview, downloadFailed: false });
        },
    }));
}

export const useOnboarding = createOnboardingStore();

export function clearOnboardingProgress(): void {
    try {
        localStorage.removeItem(ONBOARDING_STORAGE_KEY);
    } catch {
        // Nothing stored is the same as nothing to clear.
    }
    useOnboarding.getState().reset(false);
}
