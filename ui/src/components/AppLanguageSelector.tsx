import { useTranslation } from "react-i18next";
import i18n, { LANGUAGES } from "../i18n";
import { cjkFontClass, resolveUiLanguage } from "../i18n/languages";
import { useSettings } from "../stores/useSettings";
import { Dropdown } from "./settings/Dropdown";
import { SettingsRow, type DescriptionMode } from "./settings/SettingsRow";

type Props = { descriptionMode?: DescriptionMode; grouped?: boolean };

export function AppLanguageSelector({ descriptionMode = "tooltip", grouped = false }: Props) {
    const { t } = useTranslation();
    const { settings, updateSetting } = useSettings();
    const selected = resolveUiLanguage(settings?.app_language, LANGUAGES) ?? i18n.language;
    const choose = (code: string) => {
        void i18n.changeLanguage(code);
        void updateSetting("app_language", code);
    };
    const options = LANGUAGES.map((l) => ({
        value: l.code,
        label: (
            <>
                <span lang={l.code} className={cjkFontClass(l.nativeName)}>
                    {l.nativeName}
                </span>{" "}
                ({l.name})
            </>
        ),
    }));
    return (
        <SettingsRow
            title={t("appLanguage.title")}
            description={t("appLanguage.description")}
            descriptionMode={descriptionMode}
            grouped={grouped}
        >
            <Dropdown ariaLabel={t("appLanguage.title")} options={options} selectedValue={selected} onSelect={choose} />
        </SettingsRow>
    );
}
