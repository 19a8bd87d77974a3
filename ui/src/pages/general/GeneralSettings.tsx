// The General section: how the shortcut behaves and the sound settings.
import { useTranslation } from "react-i18next";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { Slider } from "../../components/settings/Slider";
import { useSettings } from "../../stores/useSettings";
import { SettingToggle } from "../advanced/settingToggle";
import { MicrophoneRow, OutputDeviceRow } from "./DeviceRows";
import { ShortcutActivationRow } from "./ShortcutActivationRow";

export function GeneralSettings() {
    const { t } = useTranslation();
    const { settings, updateSetting, audioFeedbackEnabled } = useSettings();
    return (
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-6">
            <SettingsGroup title={t("settings.general.title")}>
                <ShortcutActivationRow />
            </SettingsGroup>
            <SettingsGroup title={t("settings.sound.title")}>
                <MicrophoneRow />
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
