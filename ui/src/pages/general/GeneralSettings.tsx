// The General section: the shortcuts and how they behave, the languages spoken, the current model's
// settings and the sound settings.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { Slider } from "../../components/settings/Slider";
import { osFacts } from "../../core/ipc";
import { ShortcutRoadNote, useDesktopRoads } from "../../desktopRoads/DesktopRoadNotes";
import { ShortcutEditor } from "../../shortcuts/ShortcutEditor";
import { useModelStore } from "../../stores/modelStore";
import { useSettings } from "../../stores/useSettings";
import { SettingToggle } from "../advanced/settingToggle";
import { ChannelSelector } from "./ChannelSelector";
import { ChineseScriptRow, showsChineseScript } from "./ChineseScriptRow";
import { MicrophoneRow, OutputDeviceRow } from "./DeviceRows";
import { ModelSettingsGroup } from "./ModelSettingsGroup";
import { PreferredLanguagesRow } from "./PreferredLanguagesRow";
import { ShortcutActivationRow } from "./ShortcutActivationRow";

export function GeneralSettings({ onPickModel = () => undefined }: { onPickModel?: () => void }) {
    const { t } = useTranslation();
    const { settings, updateSetting, audioFeedbackEnabled } = useSettings();
    useEffect(() => void useModelStore.getState().initialize(), []);
    const linux = osFacts().type === "linux";
    const roads = useDesktopRoads();
    return (
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-6">
            <SettingsGroup title={t("settings.general.title")}>
                <ShortcutEditor bindingId="transcribe" />
                <ShortcutActivationRow />
                {!linux && <ShortcutEditor bindingId="cancel" />}
                {roads?.wayland && (
                    <div className="px-4 py-3">
                        <ShortcutRoadNote roads={roads} />
                    </div>
                )}
            </SettingsGroup>
            <SettingsGroup title={t("settings.languages.title")}>
                <PreferredLanguagesRow />
                {showsChineseScript(settings?.spoken_languages ?? [], settings?.chinese_script) && <ChineseScriptRow />}
            </SettingsGroup>
            <ModelSettingsGroup onPickModel={onPickModel} />
            <SettingsGroup title={t("settings.sound.title")}>
                <MicrophoneRow />
                <ChannelSelector />
                <SettingToggle setting="mute_while_recording" textKey="settings.debug.muteWhileRecording" unset={false} />
                <SettingToggle setting="audio_feedback" textKey="settings.sound.audioFeedback" unset={false} />
                <OutputDeviceRow disabled={!audioFeedbackEnabled} />
                <Slider
                    label={t("settings.sound.volume.title")}
                    description={t("settings.sound.volume.description")}
                    value={settings?.audio_feedback_volume ?? 0.5}
                    min={0}
                    max={1}
                    step={0.01}
                    formatValue={(v) => `${Math.round(v * 100)}%`}
                    disabled={!audioFeedbackEnabled}
                    onChange={(volume) => void updateSetting("audio_feedback_volume", volume)}
                />
            </SettingsGroup>
        </div>
    );
}
