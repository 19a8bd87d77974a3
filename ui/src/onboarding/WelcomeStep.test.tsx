import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import "../i18n";
import { useOnboarding } from "./onboardingState";
import { WelcomeStep } from "./WelcomeStep";

beforeEach(() => {
    localStorage.clear();
    useOnboarding.getState().reset(true);
});

const open = () => {
    const onContinue = vi.fn();
    render(<WelcomeStep progress={{ index: 0, count: 5 }} onContinue={onContinue} onChooseAppLanguage={() => {}} />);
    return onContinue;
};

// The option grid lists every spoken language, which takes a while to render under load.
describe("the welcome step", { timeout: 20000 }, () => {
    it("forgets a picked model that does not speak a newly added language", () => {
        useOnboarding.getState().set({ languages: ["en"], modelId: "parakeet-unified-en-0.6b" });
        open();
        fireEvent.click(screen.getByRole("button", { name: /Deutsch/ }));
        expect(useOnboarding.getState()).toMatchObject({ languages: ["en", "de"], modelId: null });
    });

    it("keeps a picked model that speaks every language", () => {
        useOnboarding.getState().set({ languages: ["en"], modelId: "whisper-small" });
        open();
        fireEvent.click(screen.getByRole("button", { name: /Deutsch/ }));
        expect(useOnboarding.getState().modelId).toBe("whisper-small");
    });

    it("asks for a language before going on and asks for the script of Chinese", () => {
        useOnboarding.getState().set({ languages: ["en"] });
        const onContinue = open();
        fireEvent.click(screen.getByRole("button", { name: "Remove English" }));
        expect((screen.getByRole("button", { name: "Continue" }) as HTMLButtonElement).disabled).toBe(true);
        expect(screen.getByText("Pick at least one language")).toBeTruthy();
        expect(screen.queryByRole("radiogroup", { name: "Chinese characters" })).toBeNull();
        act(() => useOnboarding.getState().set({ languages: ["yue"] }));
        fireEvent.click(screen.getByRole("radio", { name: /Taiwan/ }));
        expect(useOnboarding.getState().script).toBe("zh-Hant");
        fireEvent.click(screen.getByRole("button", { name: "Continue" }));
        expect(onContinue).toHaveBeenCalledTimes(1);
    });
});
