// Which input channel of a multi-channel microphone is recorded; hidden for a mono microphone.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { useSettings } from "../../stores/useSettings";

export function shownChannel(stored: number | null | undefined, count: number): string {
    return stored === null || stored === undefined || stored >= count ? "average" : String(stored);
}

export function ChannelSelector({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, isLoading, updateSetting, isUpdating } = useSettings();
    const microphone = settings?.selected_microphone;
    const device = !microphone || microphone === "Default" ? "default" : microphone;
    const [count, setCount] = useState(1);
    const asked = useRef(device);

    useEffect(() => {
        asked.current = device;
        setCount(1);
        commands
            .getMicrophoneChannels(device)
            .then((answer) => {
                if (asked.current !== device) return;
                if (answer.status === "ok") setCount(answer.data);
                else console.error("Failed to get microphone channel count:", answer.error);
            })
            .catch((fault) => console.error("Failed to get microphone channel count:", fault));
    }, [device]);

    if (count <= 1) return null;
    const title = t("settings.sound.channel.title");
    const options = [
        { value: "average", label: t("settings.sound.channel.average") },
        ...Array.from({ length: count }, (_, i) => ({ value: String(i), label: t("settings.sound.channel.channel", { n: i + 1 }) })),
    ];
    return (
        <SettingsRow title={title} description={t("settings.sound.channel.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={options}
                selectedValue={shownChannel(settings?.selected_channel, count)}
                disabled={isUpdating("selected_channel") || isLoading}
                onSelect={(value) => void updateSetting("selected_channel", value === "average" ? null : Number(value))}
            />
        </SettingsRow>
    );
}
