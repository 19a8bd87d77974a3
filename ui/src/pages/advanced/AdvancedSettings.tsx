// The Advanced section: settings changed rarely, grouped by what they touch.
import { useTranslation } from "react-i18next";
import { osFacts } from "../../core/ipc";
import { useSettings } from "../../stores/useSettings";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { CustomWordsRow } from "./CustomWordsRow";
import { ExperimentalGroup } from "./ExperimentalRows";
import { ModelUnloadRow } from "./ModelUnloadRow";
import { PasteMethodRow, TypingToolRow } from "./PasteRows";
import { HistoryLimitRow, RecordingRetentionPeriodSelector } from "./HistoryRows";
import { AutoSubmitRow, ClipboardHandlingRow } from "./OutputRows";
import { OverlayRows } from "./OverlayRows";
import { SettingToggle } from "./settingToggle";

export function AdvancedSettings() {
    const { t } = useTranslation();
    const { settings } = useSettings();
    const directOnLinux = osFacts().type === "linux" && settings?.paste_method === "direct";
    return (
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-6">
            <SettingsGroup title={t("settings.advanced.groups.app")}>
                <SettingToggle setting="start_hidden" textKey="settings.advanced.startHidden" unset={false} tooltipPosition="bottom" />
                <SettingToggle setting="autostart_enabled" textKey="settings.advanced.autostart" unset={false} />
                <SettingToggle setting="show_tray_icon" textKey="settings.advanced.showTrayIcon" unset tooltipPosition="bottom" />
                <OverlayRows />
                <ModelUnloadRow />
                <SettingToggle setting="experimental_enabled" textKey="settings.advanced.experimentalToggle" unset={false} />
            </SettingsGroup>
            <SettingsGroup title={t("settings.advanced.groups.output")}>
                <PasteMethodRow />
                {directOnLinux && <TypingToolRow />}
                <ClipboardHandlingRow />
                <AutoSubmitRow />
            </SettingsGroup>
            <SettingsGroup title={t("settings.advanced.groups.transcription")}>
                <SettingToggle setting="vad_enabled" textKey="settings.advanced.voiceActivityDetection" unset />
                <SettingToggle setting="long_form_chunking" textKey="settings.advanced.longFormChunking" unset />
                <SettingToggle setting="filler_word_removal_enabled" textKey="settings.advanced.fillerWordRemoval" unset />
                <CustomWordsRow />
                <SettingToggle setting="append_trailing_space" textKey="settings.debug.appendTrailingSpace" unset={false} />
            </SettingsGroup>
            <SettingsGroup title={t("settings.advanced.groups.history")}>
                <HistoryLimitRow />
                <RecordingRetentionPeriodSelector />
            </SettingsGroup>
            <ExperimentalGroup />
        </div>
    );
}
