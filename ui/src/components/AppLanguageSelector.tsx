import { useTranslation } from "react-i18next";
import i18n, { LANGUAGES } from "../i18n";
import { resolveUiLanguage } from "../i18n/languages";
import { useSettings } from "../stores/useSettings";
import { SettingChoiceRow } from "./SettingChoiceRow";

export function AppLanguageSelector() {
    const { t } = useTranslation();
    const { settings, updateSetting } = useSettings();
    const selected = resolveUiLanguage(settings?.app_language, LANGUAGES) ?? i18n.language;
    const choose = (code: string) => {
        void i18n.changeLanguage(code);
        void updateSetting("app_language", code);
    };
    return (
        <SettingChoiceRow
            id="app-language"
            title={t("appLanguage.title")}
            description={t("appLanguage.description")}
            value={selected}
            options={LANGUAGES.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.name})`, lang: l.code }))}
            onSelect={choose}
        />
    );
}
