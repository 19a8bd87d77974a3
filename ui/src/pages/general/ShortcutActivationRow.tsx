// How the transcribe shortcut starts and stops recording.
import { useTranslation } from "react-i18next";
import type { ShortcutActivation } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { useSettings } from "../../stores/useSettings";

const ACTIVATIONS = ["hold_or_toggle", "push_to_talk", "toggle"] as const;

export function ShortcutActivationRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const title = t("settings.general.shortcutActivation.title");
    const text = (value: string, part: string) => t(`settings.general.shortcutActivation.options.${value}.${part}`);
    return (
        <SettingsRow title={title} description={t("settings.general.shortcutActivation.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                menuClassName="end-0 top-full mt-1 w-80 max-w-[calc(100vw-2rem)]"
                options={ACTIVATIONS.map((value) => ({
                    value,
                    label: text(value, "label"),
                    description: text(value, "description"),
                }))}
                selectedValue={settings?.shortcut_activation ?? "hold_or_toggle"}
                disabled={isUpdating("shortcut_activation")}
                onSelect={(value) => void updateSetting("shortcut_activation", value as ShortcutActivation)}
            />
        </SettingsRow>
    );
}
