// The permissions screen: one row per permission with its state or the button that asks for it, and a
// relaunch link once accessibility is granted. Shown in the flow and on its own by the shell.
import { Accessibility, Check, Loader2, Mic } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";
import { restartApp } from "../../core/plugins";
import { useOnboarding } from "../onboardingState";
import { OnboardingShell, PrimaryButton, ScreenHeader, type Progress } from "../OnboardingShell";
import { usePermissionMonitor, type PermissionMonitor, type PermissionStatus } from "./permissionMonitor";

type Props = { monitor: PermissionMonitor; progress?: Progress; onBack?: () => void; onContinue: () => void };

export function PermissionsStep({ monitor, progress, onBack, onContinue }: Props) {
    const { t } = useTranslation();
    const welcomeBack = useOnboarding((s) => s.welcomeBack);
    const preview = useOnboarding((s) => s.preview);
    const set = useOnboarding((s) => s.set);
    const [settingsClicked, setSettingsClicked] = useState(false);
    const next = monitor.microphone !== "granted" ? "microphone" : monitor.accessibility !== "granted" ? "accessibility" : null;

    const relaunch = () => {
        if (preview) return;
        set({ step: "permissions", welcomeBack: true });
        void restartApp().catch((fault: unknown) => console.error("Failed to relaunch:", fault));
    };

    return (
        <OnboardingShell
            progress={progress}
            onBack={onBack}
            hint={monitor.allGranted ? undefined : t("onboarding.permissions.hintBoth")}
            primary={
                <PrimaryButton
                    disabled={!monitor.allGranted}
                    onClick={() => {
                        if (welcomeBack) set({ welcomeBack: false });
                        onContinue();
                    }}
                >
                    {t("onboarding.shell.continue")}
                </PrimaryButton>
            }
        >
            <ScreenHeader
                above={
                    welcomeBack && (
                        <p className="flex items-center gap-1.5 text-small text-moss">
                            <Check size={14} aria-hidden />
                            {t("onboarding.permissions.welcomeBack")}
                        </p>
                    )
                }
                title={t("onboarding.permissions.titleMac")}
                subtitle={t("onboarding.permissions.subtitleMac")}
            />
            <div className="divide-y divide-line rounded-panel border border-line">
                <PermissionRow
                    icon={<Mic size={22} />}
                    name={t("onboarding.permissions.microphone.name")}
                    why={t("onboarding.permissions.microphone.why")}
                    status={monitor.microphone}
                    action={monitor.microphoneAsked ? t("onboarding.permissions.openSettings") : t("onboarding.permissions.allow")}
                    instruction={settingsClicked ? t("onboarding.permissions.turnOnMac") : undefined}
                    enabled={next === "microphone"}
                    onRequest={() => {
                        setSettingsClicked(monitor.microphoneAsked);
                        monitor.requestMicrophone();
                    }}
                />
                <PermissionRow
                    icon={<Accessibility size={22} />}
                    name={t("onboarding.permissions.accessibility.name")}
                    why={t("onboarding.permissions.accessibility.why")}
                    status={monitor.accessibility}
                    action={t("onboarding.permissions.allow")}
                    instruction={t("onboarding.permissions.turnOnMac")}
                    enabled={next === "accessibility"}
                    onRequest={monitor.requestAccessibility}
                />
            </div>
            <p
                className={`pt-4 text-small text-ink-2 ${monitor.accessibility === "granted" ? "" : "invisible"}`}
                data-testid="relaunch-line"
            >
                <Trans
                    i18nKey="onboarding.permissions.relaunch"
                    components={{
                        relaunch: <button type="button" className="cursor-pointer text-background-ui underline" onClick={relaunch} />,
                    }}
                />
            </p>
        </OnboardingShell>
    );
}

type RowProps = {
    icon: ReactNode;
    name: string;
    why: string;
    status: PermissionStatus;
    action: string;
    instruction?: string;
    enabled: boolean;
    onRequest: () => void;
};

function PermissionRow({ icon, name, why, status, action, instruction, enabled, onRequest }: RowProps) {
    const { t } = useTranslation();
    const waiting = status === "waiting";
    return (
        <div className="flex items-center gap-4 p-4">
            <span className="grid h-[46px] w-[46px] shrink-0 place-items-center rounded-card bg-wash/20">{icon}</span>
            <div className="flex min-w-0 flex-1 flex-col">
                <strong className="text-name">{name}</strong>
                <span className={`text-small ${waiting && instruction ? "text-text" : "text-ink-2"}`}>
                    {waiting && instruction ? instruction : why}
                </span>
            </div>
            {status === "granted" ? (
                <span className="flex items-center gap-1.5 text-small text-moss">
                    <span className="grid h-5 w-5 place-items-center rounded-full bg-moss text-background">
                        <Check size={12} strokeWidth={3} aria-hidden />
                    </span>
                    {t("onboarding.permissions.allowed")}
                </span>
            ) : waiting ? (
                <span className="flex items-center gap-1.5 text-small text-ink-2">
                    <Loader2 size={16} className="animate-spin" aria-hidden />
                    {t("onboarding.permissions.waiting")}
                </span>
            ) : (
                <PrimaryButton disabled={!enabled} onClick={onRequest}>
                    {action}
                </PrimaryButton>
            )}
        </div>
    );
}

// The shell's screen for a permission that went missing after onboarding.
export function PermissionsScreen({ onComplete }: { onComplete: () => void }) {
    const monitor = usePermissionMonitor(false);
    useEffect(() => {
        useOnboarding.getState().reset(false);
    }, []);
    if (!monitor.checked) return null;
    return <PermissionsStep monitor={monitor} onContinue={onComplete} />;
}
