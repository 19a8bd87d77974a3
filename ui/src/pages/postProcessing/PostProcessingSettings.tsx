// The Post Process section: the hotkey that always post-processes, the provider and the prompts.
import { useTranslation } from "react-i18next";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { ShortcutEditor } from "../../shortcuts/ShortcutEditor";
import { PostProcessingSettingsApi } from "./ApiSection";
import { PostProcessingSettingsPrompts } from "./PromptSection";

export function PostProcessingSettings() {
    const { t } = useTranslation();
    return (
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-6">
            <SettingsGroup title={t("settings.postProcessing.hotkey.title")}>
                <ShortcutEditor bindingId="transcribe_with_post_process" />
            </SettingsGroup>
            <PostProcessingSettingsApi />
            <PostProcessingSettingsPrompts />
        </div>
    );
}
