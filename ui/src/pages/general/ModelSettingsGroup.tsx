// The current speech model's own settings: its recognition language and translation to English.
import { useTranslation } from "react-i18next";
import type { ModelInfo } from "../../bindings";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { Switch } from "../../components/settings/Switch";
import { useModelStore } from "../../stores/modelStore";
import { SettingToggle } from "../advanced/settingToggle";
import { LanguageRow } from "./LanguageRow";

function NoTranslationRow({ model, onPickModel }: { model: ModelInfo; onPickModel: () => void }) {
    const { t } = useTranslation();
    const label = t("settings.advanced.translateToEnglish.label");
    return (
        <SettingsRow
            title={label}
            description={
                <>
                    <p>{t("settings.advanced.translateToEnglish.unsupported", { model: model.name })}</p>
                    <button type="button" onClick={onPickModel} className="text-logo-primary underline">
                        {t("settings.advanced.translateToEnglish.pickModel")}
                    </button>
                </>
            }
            descriptionMode="inline"
            grouped
        >
            <Switch checked={false} onChange={() => undefined} disabled ariaLabel={label} />
        </SettingsRow>
    );
}

export function ModelSettingsGroup({ onPickModel }: { onPickModel: () => void }) {
    const { t } = useTranslation();
    const currentModel = useModelStore((s) => s.currentModel);
    const model = useModelStore((s) => s.models.find((m) => m.id === currentModel));
    if (!currentModel || !model) return null;
    return (
        <SettingsGroup title={t("settings.modelSettings.title", { model: model.name })}>
            {model.supports_language_selection && (
                <LanguageRow modelId={model.id} supportedLanguages={model.supported_languages} grouped />
            )}
            {model.supports_translation ? (
                <SettingToggle setting="translate_to_english" textKey="settings.advanced.translateToEnglish" unset={false} />
            ) : (
                <NoTranslationRow model={model} onPickModel={onPickModel} />
            )}
        </SettingsGroup>
    );
}
