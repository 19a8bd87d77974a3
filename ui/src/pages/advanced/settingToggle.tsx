// A toggle row bound to one boolean setting of the settings store.
import { useTranslation } from "react-i18next";
import type { AppSettings } from "../../bindings";
import { ToggleRow } from "../../components/settings/ToggleRow";
import { useSettings } from "../../stores/useSettings";

type BooleanKey = { [K in keyof AppSettings]-?: NonNullable<AppSettings[K]> extends boolean ? K : never }[keyof AppSettings];

type Props = {
    setting: BooleanKey;
    textKey: string;
    // The label's key when it is not the text key's "label".
    labelKey?: string;
    unset: boolean;
    grouped?: boolean;
    tooltipPosition?: "top" | "bottom";
};

export function SettingToggle({ setting, textKey, labelKey, unset, grouped, tooltipPosition }: Props) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    return (
        <ToggleRow
            label={t(labelKey ?? `${textKey}.label`)}
            description={t(`${textKey}.description`)}
            checked={(settings?.[setting] as boolean | undefined) ?? unset}
            isUpdating={isUpdating(setting)}
            onChange={(enabled) => void updateSetting(setting, enabled as never)}
            grouped={grouped}
            tooltipPosition={tooltipPosition}
        />
    );
}
