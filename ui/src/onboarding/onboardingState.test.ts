import { beforeEach, describe, expect, it } from "vitest";
import {
    clearOnboardingProgress,
    createOnboardingStore,
    defaultChineseScript,
    ONBOARDING_STORAGE_KEY,
    parseProgress,
} from "./onboardingState";
import { currentStep, visibleSteps } from "./steps";

beforeEach(() => {
    localStorage.clear();
    window.__TARVO_SYSTEM_LANGUAGES__ = { languages: ["en"], chinese_script: null };
});

describe("stored onboarding progress", () => {
    it("keeps the good fields of a record and defaults the bad ones alone", () => {
        const progress = parseProgress(
            JSON.stringify({ step: "nowhere", languages: ["de"], modelId: 7, lessons: { hold: true }, returnTo: "done", atLogin: false }),
        );
        expect(progress).toMatchObject({
            step: "welcome",
            languages: ["de"],
            modelId: null,
            lessons: { hold: false, tap: false },
            returnTo: "done",
            atLogin: false,
        });
        expect(parseProgress(JSON.stringify({ languages: [] })).languages).toEqual([]);
        expect(parseProgress(JSON.stringify({ languages: ["de", 3] })).languages).toEqual(["en"]);
    });

    it.each(["[1,2]", "42", "{not json", "null", '"text"'])("treats %s as no progress", (raw) => {
        expect(parseProgress(raw)).toEqual(parseProgress(null));
    });

    it("saves every change in field order, never in preview, and clears on request", () => {
        const store = createOnboardingStore();
        store.getState().set({ step: "model", modelId: "whisper-small" });
        store.getState().setLessons({ tap: true });
        const saved = JSON.parse(localStorage.getItem(ONBOARDING_STORAGE_KEY) as string);
        expect(Object.keys(saved)).toEqual(["step", "languages", "script", "modelId", "extraModelId", "downloadId", "welcomeBack", "lessons", "returnTo", "atLogin"]);
        expect(saved).toMatchObject({ step: "model", modelId: "whisper-small", lessons: { hold: false, tap: true } });

        store.getState().reset(true);
        store.getState().set({ step: "done", atLogin: false });
        expect(JSON.parse(localStorage.getItem(ONBOARDING_STORAGE_KEY) as string).step).toBe("model");
        store.getState().reset(false);
        expect(store.getState()).toMatchObject({ step: "model", preview: false, downloadFailed: false });

        clearOnboardingProgress();
        expect(localStorage.getItem(ONBOARDING_STORAGE_KEY)).toBeNull();
    });

    it.each([
        ["traditional_hk", "en-US", "zh-HK"],
        ["simplified", "zh-TW", "zh-Hans"],
        [null, "zh-MO", "zh-HK"],
        [null, "zh-Hant", "zh-Hant"],
        [null, "zh-TW", "zh-Hant"],
        [null, "de-DE", "zh-Hans"],
    ])("chooses the Chinese script from %s and %s", (system, browser, script) => {
        expect(defaultChineseScript(system, browser)).toBe(script);
    });
});

describe("the onboarding's steps", () => {
    it("leaves the permissions step out unless something is missing or the user came back", () => {
        expect(visibleSteps(false, false)).toEqual(["welcome", "model", "demo", "try", "done"]);
        expect(visibleSteps(true, false)).toHaveLength(6);
        expect(visibleSteps(false, true)).toContain("permissions");
        expect(currentStep("permissions", visibleSteps(false, false))).toBe("welcome");
        expect(currentStep("demo", visibleSteps(false, false))).toBe("demo");
    });
});
