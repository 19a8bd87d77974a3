// The experimental features: post processing, the shortcut backend, hardware acceleration, the
// microphone stream, the voice activity backend and limiting Auto to the user's languages.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { commands, type AvailableAccelerators, type KeyboardImplementation, type VadBackend } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { Switch } from "../../components/settings/Switch";
import { useLanguageDetectorDownload } from "../../stores/languageDetectorDownload";
import { useSettingsStore } from "../../stores/settingsStore";
import { useSettings } from "../../stores/useSettings";
import { DetectorDownloadBadge } from "../general/DetectorDownloadBadge";
import { acceleratorOptions, combinedAccelerator, shownAccelerator, splitAccelerator } from "./acceleration";
import { SettingToggle } from "./settingToggle";

const IMPLEMENTATIONS: { value: KeyboardImplementation; label: string }[] = [
    { value: "os_shortcuts", label: "System Shortcuts" },
    { value: "tarvo_keys", label: "Tarvo Keys" },
];

export function KeyboardImplementationRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, refreshSettings } = useSettings();
    const shown = settings?.keyboard_implementation ?? "os_shortcuts";
    const title = t("settings.debug.keyboardImplementation.title");
    const pick = async (implementation: string) => {
        if (implementation === shown) return;
        try {
            const answer = await commands.changeKeyboardImplementationSetting(implementation);
            if (answer.status === "error") {
                console.error("Failed to update keyboard implementation:", answer.error);
                toast.error(answer.error);
                return;
            }
            if (answer.data.reset_bindings.length > 0) toast.warning(t("settings.debug.keyboardImplementation.bindingsReset"));
            await refreshSettings();
        } catch (fault) {
            console.error("Failed to update keyboard implementation:", fault);
            toast.error(String(fault));
        }
    };
    return (
        <SettingsRow title={title} description={t("settings.debug.keyboardImplementation.description")} grouped={grouped}>
            <Dropdown ariaLabel={title} options={IMPLEMENTATIONS} selectedValue={shown} onSelect={(v) => void pick(v)} />
        </SettingsRow>
    );
}

export function AccelerationRow({ grouped }: { grouped?: boolean }) {
    const { t, i18n } = useTranslation();
    const { settings, isUpdating } = useSettings();
    const [available, setAvailable] = useState<AvailableAccelerators | null>(null);
    useEffect(() => {
        let live = true;
        commands
            .getAvailableAccelerators()
            .then((answer) => {
                if (live) setAvailable(answer);
            })
            .catch((fault) => {
                console.error("Failed to load accelerators:", fault);
                if (live) setAvailable(null);
            });
        return () => {
            live = false;
        };
    }, [i18n.language]);
    const options = acceleratorOptions(available, t("settings.advanced.acceleration.gpuDevice.auto"));
    const shown = shownAccelerator(options, combinedAccelerator(settings?.transcribe_accelerator, settings?.transcribe_gpu_device));
    const pick = async (value: string) => {
        const { accelerator, device } = splitAccelerator(value);
        const { updateSetting } = useSettingsStore.getState();
        await updateSetting("transcribe_gpu_device", device);
        await updateSetting("transcribe_accelerator", accelerator);
    };
    const title = t("settings.advanced.acceleration.transcribe.title");
    return (
        <SettingsRow title={title} description={t("settings.advanced.acceleration.transcribe.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={options}
                selectedValue={shown}
                disabled={isUpdating("transcribe_accelerator") || isUpdating("transcribe_gpu_device")}
                onSelect={(value) => void pick(value)}
            />
        </SettingsRow>
    );
}

const VAD_BACKENDS: { value: VadBackend; label: string }[] = [
    { value: "silero", label: "Silero" },
    { value: "earshot", label: "Earshot" },
];

function VadBackendRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const title = t("settings.advanced.vadBackend.title");
    return (
        <SettingsRow title={title} description={t("settings.advanced.vadBackend.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={VAD_BACKENDS}
                selectedValue={settings?.vad_backend ?? "silero"}
                disabled={isUpdating("vad_backend")}
                onSelect={(value) => void updateSetting("vad_backend", value as VadBackend)}
            />
        </SettingsRow>
    );
}

export function LanguageDetectionRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const detector = useLanguageDetectorDownload();
    const missing = detector.downloaded === false;
    const checked = settings?.language_detection === "always" && (!missing || detector.downloading);
    const title = t("settings.advanced.languageDetection.title");
    const change = async (on: boolean) => {
        if (on) {
            await updateSetting("language_detection", "always");
            if (missing) await detector.download();
        } else {
            if (detector.downloading) await detector.cancel();
            await updateSetting("language_detection", "when_needed");
        }
    };
    return (
        <SettingsRow title={title} description={t("settings.advanced.languageDetection.description")} grouped={grouped}>
            {missing && (
                <DetectorDownloadBadge
                    downloading={detector.downloading}
                    percent={detector.percent}
                    hint={t(
                        detector.downloading
                            ? "settings.advanced.languageDetection.downloadingHint"
                            : "settings.advanced.languageDetection.downloadHint",
                    )}
                />
            )}
            <Switch
                checked={checked}
                onChange={(on) => void change(on)}
                disabled={isUpdating("language_detection")}
                ariaLabel={title}
            />
        </SettingsRow>
    );
}

export function ExperimentalGroup() {
    const { t } = useTranslation();
    const { settings } = useSettings();
    if (!settings?.experimental_enabled) return null;
    return (
        <SettingsGroup title={t("settings.advanced.groups.experimental")}>
            <SettingToggle setting="post_process_enabled" textKey="settings.debug.postProcessingToggle" unset={false} />
            <KeyboardImplementationRow />
            <AccelerationRow />
            <SettingToggle setting="lazy_stream_close" textKey="settings.advanced.lazyStreamClose" unset={false} />
            <VadBackendRow />
            <LanguageDetectionRow />
        </SettingsGroup>
    );
}
