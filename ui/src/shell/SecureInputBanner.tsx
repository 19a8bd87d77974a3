// A warning while the system holds the keyboard for another application and shortcuts cannot fire.
import { ExternalLink, TriangleAlert, X } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, type SecureInputStatus } from "../bindings";
import { listen } from "../core/ipc";
import { openUrl } from "../core/plugins";

export const SECURE_INPUT_HELP = "https://sonvera.org/docs/troubleshooting/shortcuts-blocked-by-secure-input";

export function isBlocked(status: SecureInputStatus | null): boolean {
    if (!status) return false;
    const bindings = status.degraded_bindings.length + status.uncovered_bindings.length;
    return (status.sustained && bindings > 0) || status.recorder_blocked;
}

export function bannerMessage(t: (key: string, options?: Record<string, unknown>) => string, status: SecureInputStatus) {
    const count = new Set([...status.uncovered_bindings, ...status.degraded_bindings]).size;
    const name = status.culprit_name;
    const form = count === 1 ? "_one" : "_other";
    if (count > 0 && name) return t(`secureInput.blockedWithCulprit${form}`, { name, count });
    if (count > 0) return t(`secureInput.blockedNoCulprit${form}`, { count });
    if (name) return t("secureInput.recorderBlockedWithCulprit", { name });
    return t("secureInput.recorderBlockedNoCulprit");
}

export function SecureInputBanner() {
    const { t } = useTranslation();
    const [status, setStatus] = useState<SecureInputStatus | null>(null);
    const [dismissed, setDismissed] = useState(false);
    const blocked = isBlocked(status);

    useEffect(() => {
        commands
            .getSecureInputStatus()
            .then(setStatus)
            .catch((fault) => console.warn("Failed to fetch secure input status:", fault));
        const registration = listen<SecureInputStatus>("secure-input-changed", ({ payload }) => setStatus(payload));
        return () => void registration.then((unlisten) => unlisten()).catch(() => undefined);
    }, []);
    useEffect(() => {
        if (!blocked) setDismissed(false);
    }, [blocked]);

    if (!blocked || dismissed || !status) return null;
    return (
        <div role="alert" className="flex w-full items-center gap-3 rounded-lg bg-warning-wash/15 px-3 py-2">
            <TriangleAlert size={16} aria-hidden className="shrink-0 text-warning" />
            <span className="flex-1 text-sm font-medium">{bannerMessage(t, status)}</span>
            <button
                type="button"
                onClick={() => void openUrl(SECURE_INPUT_HELP).catch(() => undefined)}
                className="flex items-center gap-1 text-sm text-background-ui hover:underline"
            >
                {t("secureInput.learnMore")}
                <ExternalLink size={12} aria-hidden />
            </button>
            <button type="button" aria-label={t("secureInput.dismiss")} onClick={() => setDismissed(true)} className="p-1">
                <X size={14} aria-hidden />
            </button>
        </div>
    );
}
