// The frame of every onboarding screen: progress marks and a pill on top, the body, and a footer with
// back, a hint and the main button.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import "./onboarding.css";

export type Progress = { index: number; count: number };

type Props = {
    progress?: Progress;
    pill?: ReactNode;
    children: ReactNode;
    left?: ReactNode;
    onBack?: () => void;
    hint?: ReactNode;
    hintTone?: "quiet" | "warning";
    primary?: ReactNode;
};

export function OnboardingShell({ progress, pill, children, left, onBack, hint, hintTone = "quiet", primary }: Props) {
    const { t } = useTranslation();
    return (
        <div className="onboarding flex h-screen w-full cursor-default select-none items-center justify-center">
            <div className="grid h-[600px] max-h-full w-[720px] max-w-full grid-rows-[48px_minmax(0,1fr)_76px] px-6">
                <div className="flex items-center justify-between">
                    {progress ? (
                        <div
                            className="flex items-center gap-1.5"
                            role="img"
                            aria-label={t("onboarding.shell.progress", { step: progress.index + 1, count: progress.count })}
                        >
                            {Array.from({ length: progress.count }, (_, i) => (
                                <span
                                    key={i}
                                    data-mark={i === progress.index ? "current" : i < progress.index ? "done" : "later"}
                                    className={`onboarding-mark h-1.5 rounded-full ${
                                        i === progress.index ? "w-7 bg-background-ui" : i < progress.index ? "w-3.5 bg-plum" : "w-3.5 bg-line"
                                    }`}
                                />
                            ))}
                        </div>
                    ) : (
                        <span />
                    )}
                    {pill}
                </div>
                <div className="flex min-h-0 flex-col">{children}</div>
                <div className="flex items-center gap-4">
                    <div className="shrink-0">
                        {left ??
                            (onBack && (
                                <button type="button" className="onboarding-link" onClick={onBack}>
                                    {t("onboarding.shell.back")}
                                </button>
                            ))}
                    </div>
                    <div
                        className={`ms-auto text-end text-sm ${hintTone === "warning" ? "text-warning" : "text-ink-2"}`}
                        data-testid="onboarding-hint"
                    >
                        {hint}
                    </div>
                    <div className="shrink-0">{primary}</div>
                </div>
            </div>
        </div>
    );
}

export function ScreenHeader({ title, subtitle, above }: { title: ReactNode; subtitle?: ReactNode; above?: ReactNode }) {
    return (
        <header className="flex flex-col gap-1.5 pb-5 pt-2">
            {above}
            <h1 className="font-display text-title font-semibold leading-tight">{title}</h1>
            {subtitle && <p className="text-body text-ink-2">{subtitle}</p>}
        </header>
    );
}

export function PrimaryButton({ children, ...props }: React.ButtonHTMLAttributes<HTMLButtonElement>) {
    return (
        <button type="button" className="onboarding-primary" {...props}>
            {children}
        </button>
    );
}
