import { useTranslation } from "react-i18next";
import type { Theme } from "../bindings";
import { useSettings } from "../stores/useSettings";
import { THEMES, applyTheme } from "../theme/theme";
import { Dropdown } from "./settings/Dropdown";
import { SettingsRow, type DescriptionMode } from "./settings/SettingsRow";

type Props = { descriptionMode?: DescriptionMode; grouped?: boolean };

export function ThemeSelector({ descriptionMode = "tooltip", grouped = false }: Props) {
    const { t } = useTranslation();
    const { settings, updateSetting } = useSettings();
    const choose = (value: string) => {
        applyTheme(value as Theme);
        void updateSetting("theme", value as Theme);
    };
    return (
        <SettingsRow
            title={t("theme.title")}
            description={t("theme.description")}
            descriptionMode={descriptionMode}
            grouped={grouped}
        >
            <Dropdown
                ariaLabel={t("theme.title")}
                options={THEMES.map((theme) => ({ value: theme, label: t(`theme.options.${theme}`) }))}
                selectedValue={settings?.theme ?? "system"}
                onSelect={choose}
            />
        </SettingsRow>
    );
}
