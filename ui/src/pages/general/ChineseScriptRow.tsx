// How Mandarin and Cantonese transcriptions are written.
import { useTranslation } from "react-i18next";
import type { ChineseScript } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { isChineseLanguage } from "../../languages/spokenLanguages";
import { useSettings } from "../../stores/useSettings";

const SCRIPTS: { value: ChineseScript; name: string }[] = [
    { value: "simplified", name: "简体" },
    { value: "traditional_tw", name: "繁體" },
    { value: "traditional_hk", name: "繁體" },
    { value: "as_transcribed", name: "" },
];

export function showsChineseScript(spoken: readonly string[], stored: string | null | undefined): boolean {
    return spoken.some(isChineseLanguage) || (!!stored && stored !== "as_transcribed");
}

export function ChineseScriptRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const title = t("settings.advanced.chineseScript.title");
    return (
        <SettingsRow title={title} description={t("settings.advanced.chineseScript.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={SCRIPTS.map(({ value, name }) => {
                    const text = t(`settings.advanced.chineseScript.options.${value}`);
                    return { value, label: name ? `${name} ${text}` : text };
                })}
                selectedValue={settings?.chinese_script ?? "as_transcribed"}
                disabled={isUpdating("chinese_script")}
                onSelect={(value) => void updateSetting("chinese_script", value as ChineseScript)}
            />
        </SettingsRow>
    );
}
