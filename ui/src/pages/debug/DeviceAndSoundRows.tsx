// The sound theme with its preview, and the microphone used while a laptop's lid is closed.
import { Play } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../bindings";
import { Button } from "../../components/settings/Button";
import { Dropdown } from "../../components/settings/Dropdown";
import { ResetButton } from "../../components/settings/ResetButton";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { useSettingsStore } from "../../stores/settingsStore";
import { useSettings } from "../../stores/useSettings";

export function SoundThemeRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting } = useSettings();
    const customSounds = useSettingsStore((s) => s.customSounds);
    const { checkCustomSounds, playTestSound } = useSettingsStore.getState();
    useEffect(() => void checkCustomSounds(), [checkCustomSounds]);
    const options = [
        { value: "marimba", label: "Marimba" },
        { value: "pop", label: "Pop" },
        ...(customSounds.start && customSounds.stop ? [{ value: "custom", label: "Custom" }] : []),
    ];
    const title = t("settings.debug.soundTheme.title");
    return (
        <SettingsRow title={title} description={t("settings.debug.soundTheme.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={options}
                selectedValue={settings?.sound_theme ?? "marimba"}
                onOpen={() => void checkCustomSounds()}
                onSelect={(value) => void updateSetting("sound_theme", value as never)}
            />
            <Button
                variant="ghost"
                size="sm"
                title={t("settings.debug.soundTheme.preview")}
                aria-label={t("settings.debug.soundTheme.preview")}
                onClick={async () => {
                    await playTestSound("start");
                    await playTestSound("stop");
                }}
            >
                <Play size={16} aria-hidden />
            </Button>
        </SettingsRow>
    );
}

export function ClamshellMicrophoneSelector({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, isLoading, audioDevices, updateSetting, resetSetting, isUpdating, refreshAudioDevices } = useSettings();
    const [laptop, setLaptop] = useState(false);
    useEffect(() => {
        let live = true;
        commands
            .isLaptop()
            .then((answer) => {
                if (live) setLaptop(answer.status === "ok" && answer.data === true);
            })
            .catch((fault) => console.error("Failed to check if device is laptop:", fault));
        return () => {
            live = false;
        };
    }, []);
    if (!laptop) return null;
    const stored = settings?.clamshell_microphone;
    const empty = audioDevices.length === 0;
    const title = t("settings.debug.clamshellMicrophone.title");
    return (
        <SettingsRow title={title} description={t("settings.debug.clamshellMicrophone.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={audioDevices.map((d) => ({ value: d.name, label: d.name }))}
                selectedValue={!stored || stored === "default" ? "Default" : stored}
                placeholder={isLoading || empty ? t("common.loading") : t("settings.sound.microphone.placeholder")}
                disabled={isUpdating("clamshell_microphone") || isLoading || empty}
                onOpen={() => void refreshAudioDevices()}
                onSelect={(name) => void updateSetting("clamshell_microphone", name)}
            />
            <ResetButton
                ariaLabel={t("common.reset")}
                disabled={isUpdating("clamshell_microphone") || isLoading}
                onClick={() => void resetSetting("clamshell_microphone")}
            />
        </SettingsRow>
    );
}
