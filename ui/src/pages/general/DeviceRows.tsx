// The microphone and the output device for feedback sounds, each with a reset to the default device.
import { useTranslation } from "react-i18next";
import { Dropdown } from "../../components/settings/Dropdown";
import { ResetButton } from "../../components/settings/ResetButton";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { useSettings } from "../../stores/useSettings";

// The stored "default" and an unset choice both mean the system's default device.
const shownDevice = (stored: string | null | undefined) => (!stored || stored === "default" ? "Default" : stored);

type MicrophoneSelectProps = { placement?: "below" | "above"; tone?: "brand" | "neutral"; onPicked?: () => void; ariaLabel?: string };

export function MicrophoneSelect({ placement = "below", tone = "brand", onPicked, ariaLabel }: MicrophoneSelectProps) {
    const { t } = useTranslation();
    const { settings, isLoading, audioDevices, updateSetting, isUpdating, refreshAudioDevices } = useSettings();
    const empty = audioDevices.length === 0;
    return (
        <Dropdown
            ariaLabel={ariaLabel}
            placement={placement}
            tone={tone}
            options={audioDevices.map((d) => ({ value: d.name, label: d.name }))}
            selectedValue={shownDevice(settings?.selected_microphone)}
            placeholder={isLoading || empty ? t("common.loading") : t("settings.sound.microphone.placeholder")}
            disabled={isUpdating("selected_microphone") || isLoading || empty}
            onOpen={() => void refreshAudioDevices()}
            onSelect={(name) => void updateSetting("selected_microphone", name).then(() => onPicked?.())}
        />
    );
}

export function MicrophoneRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { isLoading, isUpdating, resetSetting } = useSettings();
    const title = t("settings.sound.microphone.title");
    return (
        <SettingsRow title={title} description={t("settings.sound.microphone.description")} grouped={grouped}>
            <MicrophoneSelect ariaLabel={title} />
            <ResetButton
                ariaLabel={t("common.reset")}
                onClick={() => void resetSetting("selected_microphone")}
                disabled={isUpdating("selected_microphone") || isLoading}
            />
        </SettingsRow>
    );
}

export function OutputDeviceRow({ grouped, disabled }: { grouped?: boolean; disabled: boolean }) {
    const { t } = useTranslation();
    const { settings, isLoading, outputDevices, updateSetting, isUpdating, resetSetting, refreshOutputDevices } = useSettings();
    const title = t("settings.sound.outputDevice.title");
    const busy = isUpdating("selected_output_device") || isLoading;
    return (
        <SettingsRow
            title={title}
            description={t("settings.sound.outputDevice.description")}
            grouped={grouped}
            disabled={disabled}
        >
            <Dropdown
                ariaLabel={title}
                options={outputDevices.map((d) => ({ value: d.name, label: d.name }))}
                selectedValue={shownDevice(settings?.selected_output_device)}
                placeholder={
                    isLoading || outputDevices.length === 0 ? t("common.loading") : t("settings.sound.outputDevice.placeholder")
                }
                disabled={disabled || busy}
                onOpen={() => void refreshOutputDevices()}
                onSelect={(name) => void updateSetting("selected_output_device", name)}
            />
            <ResetButton
                ariaLabel={t("common.reset")}
                onClick={() => void resetSetting("selected_output_device")}
                disabled={disabled || busy}
            />
        </SettingsRow>
    );
}
