// What happens to the clipboard after pasting, and the key sent after the text.
import { useTranslation } from "react-i18next";
import type { ClipboardHandling } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { osFacts } from "../../core/ipc";
import { useSettings } from "../../stores/useSettings";
import { pickAutoSubmit, shownAutoSubmit, type AutoSubmitChoice } from "./autoSubmit";

const HANDLINGS = ["dont_modify", "copy_to_clipboard"] as const;

export function ClipboardHandlingRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const title = t("settings.advanced.clipboardHandling.title");
    return (
        <SettingsRow title={title} description={t("settings.advanced.clipboardHandling.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={HANDLINGS.map((value) => ({ value, label: t(`settings.advanced.clipboardHandling.options.${value}`) }))}
                selectedValue={settings?.clipboard_handling ?? "dont_modify"}
                disabled={isUpdating("clipboard_handling")}
                onSelect={(value) => void updateSetting("clipboard_handling", value as ClipboardHandling)}
            />
        </SettingsRow>
    );
}

export function AutoSubmitRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const title = t("settings.advanced.autoSubmit.title");
    const mac = osFacts().type === "macos";
    const options = [
        { value: "off", label: t("settings.advanced.autoSubmit.options.off") },
        { value: "enter", label: "Enter" },
        { value: "ctrl_enter", label: "Ctrl+Enter" },
        { value: "cmd_enter", label: mac ? "Cmd+Enter" : "Super+Enter" },
    ];
    const enabled = settings?.auto_submit ?? false;
    return (
        <SettingsRow title={title} description={t("settings.advanced.autoSubmit.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={options}
                selectedValue={shownAutoSubmit(settings?.auto_submit, settings?.auto_submit_key)}
                disabled={isUpdating("auto_submit") || isUpdating("auto_submit_key")}
                onSelect={(value) =>
                    void pickAutoSubmit(value as AutoSubmitChoice, enabled, (key, v) => updateSetting(key, v as never))
                }
            />
        </SettingsRow>
    );
}
