// The About section: interface language and theme, the running version, What's New, the data and log
// folders, and the acknowledgments.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { AppLanguageSelector } from "../../components/AppLanguageSelector";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { ToggleRow } from "../../components/settings/ToggleRow";
import { ThemeSelector } from "../../components/ThemeSelector";
import { appVersion } from "../../core/plugins";
import { useSettings } from "../../stores/useSettings";
import { AppDataDirectoryRow, LogDirectoryRow } from "./FolderRows";

const FALLBACK_VERSION = "0.1.2";

function useAppVersion() {
    const [version, setVersion] = useState("");
    useEffect(() => {
        let live = true;
        appVersion()
            .then((v) => live && setVersion(v))
            .catch((fault: unknown) => {
                console.error("Failed to get app version:", fault);
                if (live) setVersion(FALLBACK_VERSION);
            });
        return () => {
            live = false;
        };
    }, []);
    return version;
}

export function AboutPage() {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const version = useAppVersion();
    return (
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-6">
            <SettingsGroup title={t("settings.about.title")}>
                <AppLanguageSelector />
                <ThemeSelector />
                <SettingsRow title={t("settings.about.version.title")} description={t("settings.about.version.description")}>
                    <span className="font-mono text-sm">{version && `v${version}`}</span>
                </SettingsRow>
                <ToggleRow
                    label={t("settings.about.whatsNewUpdates.label")}
                    description={t("settings.about.whatsNewUpdates.description")}
                    checked={settings?.show_whats_new_on_update ?? true}
                    isUpdating={isUpdating("show_whats_new_on_update")}
                    onChange={(enabled) => void updateSetting("show_whats_new_on_update", enabled)}
                />
                <AppDataDirectoryRow />
                <LogDirectoryRow />
            </SettingsGroup>
            <SettingsGroup title={t("settings.about.acknowledgments.title")}>
                <SettingsRow
                    title={t("settings.about.acknowledgments.ggml.title")}
                    description={t("settings.about.acknowledgments.ggml.description")}
                    layout="stacked"
                >
                    <p className="text-sm text-ink-3">{t("settings.about.acknowledgments.ggml.details")}</p>
                </SettingsRow>
            </SettingsGroup>
        </div>
    );
}
