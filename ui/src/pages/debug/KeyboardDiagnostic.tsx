// Counts the keyboard events that reach the application for ten seconds (macOS only).
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, type KeyboardDiagnosticReport } from "../../bindings";
import { Button } from "../../components/settings/Button";

export function diagnosticVerdict(report: KeyboardDiagnosticReport): string {
    const { secure_input_enabled: secure, key_down, flags_changed, mouse } = report;
    if (secure && key_down === 0) return "verdictBlocked";
    if (!secure && key_down === 0 && flags_changed > 0) return "verdictSuspicious";
    if (key_down === 0 && flags_changed === 0 && mouse === 0) return "verdictNoEvents";
    return "verdictOk";
}

export function KeyboardDiagnostic() {
    const { t } = useTranslation();
    const [running, setRunning] = useState(false);
    const [report, setReport] = useState<KeyboardDiagnosticReport | null>(null);
    const [error, setError] = useState<string | null>(null);
    const k = (key: string, options?: Record<string, unknown>) => t(`settings.debug.keyboardDiagnostic.${key}`, options);

    const run = async () => {
        setRunning(true);
        setReport(null);
        setError(null);
        try {
            const answer = await commands.runKeyboardDiagnostic(10);
            if (answer.status === "ok") setReport(answer.data);
            else setError(answer.error);
        } catch (fault) {
            setError(String(fault));
        } finally {
            setRunning(false);
        }
    };
    const holder = report?.culprit_name
        ? k("holder", { name: report.culprit_name, pid: report.culprit_pid })
        : k("holderUnknown");
    return (
        <div className="flex flex-col gap-2 p-4">
            <div className="flex items-start justify-between gap-4">
                <div>
                    <h3 className="text-sm font-medium">{k("title")}</h3>
                    <p className="text-xs text-ink-3">{k("description")}</p>
                </div>
                <Button variant="secondary" size="sm" className="shrink-0" disabled={running} onClick={() => void run()}>
                    {k("run")}
                </Button>
            </div>
            {running && <p className="animate-pulse text-xs text-ink-3">{k("running")}</p>}
            {error !== null && <p className="text-xs text-error">{k("failed", { error })}</p>}
            {report && (
                <div className="flex flex-col gap-1 text-xs">
                    <p className="font-mono">
                        {k("secureInputLabel")}: {report.secure_input_enabled ? k("enabled") : k("disabled")}
                        {report.secure_input_enabled && ` — ${holder}`}
                    </p>
                    <p className="font-mono">
                        {[
                            `${k("keyDown")}: ${report.key_down}`,
                            `${k("keyUp")}: ${report.key_up}`,
                            `${k("flagsChanged")}: ${report.flags_changed}`,
                            `${k("mouse")}: ${report.mouse}`,
                        ].join(" · ")}
                    </p>
                    <p className="font-medium">{k(diagnosticVerdict(report))}</p>
                </div>
            )}
        </div>
    );
}
