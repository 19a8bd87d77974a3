import { useTranslation } from "react-i18next";
import type { Theme } from "../bindings";
import { useSettings } from "../stores/useSettings";
import { THEMES, applyTheme } from "../theme/theme";
import { SettingChoiceRow } from "./SettingChoiceRow";

export function ThemeSelector() {
    const { t } = useTranslation();
    const { settings, updateSetting } = useSettings();
    const choose = (value: string) => {
        applyTheme(value as Theme);
        void updateSetting("theme", value as Theme);
    };
    return (
        <SettingChoiceRow
            id="theme"
            title={t("theme.title")}
            description={t("theme.description")}
            value={settings?.theme ?? "system"}
            options={THEMES.map((theme) => ({ value: theme, label: t(`theme.options.${theme}`) }))}
            onSelect={choose}
        />
    );
}
