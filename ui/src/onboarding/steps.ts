// Which onboarding steps are shown and how the flow moves between them.
import { ONBOARDING_STEPS, type OnboardingStep } from "./onboardingState";

// The permissions step only appears when the first check found something missing, or after the
// relaunch that the step itself started.
export function visibleSteps(permissionsNeeded: boolean, welcomeBack: boolean): OnboardingStep[] {
    return ONBOARDING_STEPS.filter((step) => step !== "permissions" || permissionsNeeded || welcomeBack);
}

export function currentStep(stored: OnboardingStep, visible: readonly OnboardingStep[]): OnboardingStep {
    return visible.includes(stored) ? stored : (visible[0] as OnboardingStep);
}

// The step after (or before) the current one; null past either end.
export function neighbourStep(
    current: OnboardingStep,
    visible: readonly OnboardingStep[],
    direction: 1 | -1,
): OnboardingStep | null {
    return visible[visible.indexOf(current) + direction] ?? null;
}
