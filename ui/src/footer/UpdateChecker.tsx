// Checks for a newer version of the application, installs it and relaunches.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../bindings";
import { listen } from "../core/ipc";
import { checkForUpdate, openUrl, restartApp } from "../core/plugins";
import { useSettingsStore } from "../stores/settingsStore";
import { DownloadBars } from "./DownloadBars";

const UP_TO_DATE_MS = 3000;
export const RELEASES_PAGE = "https://github.com/sonvera/sonvera/releases/latest";

export function UpdateChecker() {
    const { t } = useTranslation();
    const settings = useSettingsStore((s) => s.settings);
    const loading = useSettingsStore((s) => s.isLoading);
    const locked = useSettingsStore((s) => s.updateChecksLocked);
    const ready = !loading && settings !== null && locked !== null;
    const enabled = (settings?.update_checks_enabled ?? false) && locked === false;

    const [checking, setChecking] = useState(false);
    const [updateAvailable, setUpdateAvailable] = useState(false);
    const [installing, setInstalling] = useState(false);
    const [progress, setProgress] = useState(0);
    const [upToDate, setUpToDate] = useState(false);
    const [portableDialog, setPortableDialog] = useState(false);
    const checkingRef = useRef(false);
    const manual = useRef(false);
    const timer = useRef<number | undefined>(undefined);
    const enabledRef = useRef(enabled);
    enabledRef.current = enabled;

    const check = useCallback(async () => {
        if (!enabledRef.current || checkingRef.current) return;
        checkingRef.current = true;
        setChecking(true);
        try {
            const update = await checkForUpdate();
            if (update) {
                setUpdateAvailable(true);
                setUpToDate(false);
            } else {
                setUpdateAvailable(false);
                if (manual.current) {
                    setUpToDate(true);
                    window.clearTimeout(timer.current);
                    timer.current = window.setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
                }
            }
        } catch (fault) {
            console.error("Failed to check for updates:", fault);
        } finally {
            checkingRef.current = false;
            setChecking(false);
            manual.current = false;
        }
    }, []);

    const requestCheck = useCallback(() => {
        if (!enabledRef.current) return;
        manual.current = true;
        void check();
    }, [check]);

    useEffect(() => {
        if (!ready) return;
        if (!enabled) {
            window.clearTimeout(timer.current);
            setChecking(false);
            setUpdateAvailable(false);
            setUpToDate(false);
            return;
        }
        void check();
        const registration = listen("check-for-updates", () => requestCheck());
        return () => {
            window.clearTimeout(timer.current);
            void registration.then((unlisten) => unlisten()).catch(() => undefined);
        };
    }, [ready, enabled, check, requestCheck]);

    const install = async () => {
        if (!enabled) return;
        try {
            if (await commands.isPortable()) {
                setPortableDialog(true);
                return;
            }
        } catch (fault) {
            console.error("Failed to install update:", fault);
            return;
        }
        setInstalling(true);
        setProgress(0);
        let downloaded = 0;
        let total = 0;
        try {
            const update = await checkForUpdate();
            if (!update) {
                console.info("No update available during install attempt");
                return;
            }
            await update.downloadAndInstall((event) => {
                if (event.event === "Started") {
                    downloaded = 0;
                    total = event.data.contentLength ?? 0;
                } else if (event.event === "Progress") {
                    downloaded += event.data.chunkLength;
                    setProgress(total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : 0);
                }
            });
            await restartApp();
        } catch (fault) {
            console.error("Failed to install update:", fault);
        } finally {
            setInstalling(false);
            setProgress(0);
        }
    };

    const text = !enabled
        ? t("footer.updateCheckingDisabled")
        : installing
          ? progress > 0 && progress < 100
              ? t("footer.downloading", { progress: String(progress).padStart(3, " ") })
              : progress === 100
                ? t("footer.installing")
                : t("footer.preparing")
          : checking
            ? t("footer.checkingUpdates")
            : upToDate
              ? t("footer.upToDate")
              : updateAvailable
                ? t("footer.updateAvailableShort")
                : t("footer.checkForUpdates");
    const clickable = enabled && !checking && !installing && (updateAvailable || !upToDate);

    return (
        <span className="flex items-center gap-2">
            {clickable ? (
                <button
                    type="button"
                    onClick={() => (updateAvailable ? void install() : requestCheck())}
                    className={`whitespace-pre tabular-nums ${
                        updateAvailable ? "font-medium text-background-ui" : "text-ink-2 hover:text-text"
                    }`}
                >
                    {text}
                </button>
            ) : (
                <span className="whitespace-pre tabular-nums text-ink-2">{text}</span>
            )}
            {installing && progress > 0 && progress < 100 && (
                <DownloadBars size="large" showSpeed={false} entries={[{ id: "update", percentage: progress }]} />
            )}
            {portableDialog && <PortableUpdateDialog onClose={() => setPortableDialog(false)} />}
        </span>
    );
}

function PortableUpdateDialog({ onClose }: { onClose: () => void }) {
    const { t } = useTranslation();
    return (
        <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50">
            <div role="dialog" aria-modal className="flex max-w-[28rem] flex-col gap-4 rounded-lg border border-line bg-background p-6 text-text">
                <h2 className="font-semibold">{t("footer.portableUpdateTitle")}</h2>
                <p className="text-small">{t("footer.portableUpdateBrowseMessage")}</p>
                <div className="flex justify-end gap-2">
                    <button type="button" onClick={onClose} className="rounded-control border border-line px-3 py-1 text-small">
                        {t("common.close")}
                    </button>
                    <button
                        type="button"
                        onClick={() => {
                            void openUrl(RELEASES_PAGE).catch(() => undefined);
                            onClose();
                        }}
                        className="rounded-control bg-background-ui px-3 py-1 text-small text-white"
                    >
                        {t("footer.portableUpdateBrowseButton")}
                    </button>
                </div>
            </div>
        </div>
    );
}
