// When the speech model is unloaded after its last use.
import { useTranslation } from "react-i18next";
import { commands, type ModelUnloadTimeout } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { useSettingsStore } from "../../stores/settingsStore";
import { useSettings } from "../../stores/useSettings";

const TIMEOUTS: ModelUnloadTimeout[] = ["never", "immediately", "min2", "min5", "min10", "min15", "hour1"];

export function ModelUnloadRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings } = useSettings();
    const values = settings?.debug_mode ? [...TIMEOUTS, "sec15" as const] : TIMEOUTS;
    const title = t("settings.advanced.modelUnload.title");
    const pick = async (timeout: ModelUnloadTimeout) => {
        try {
            await commands.setModelUnloadTimeout(timeout);
            useSettingsStore.setState((s) => (s.settings ? { settings: { ...s.settings, model_unload_timeout: timeout } } : {}));
        } catch (fault) {
            console.error("Failed to update model unload timeout:", fault);
        }
    };
    return (
        <SettingsRow title={title} description={t("settings.advanced.modelUnload.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={values.map((value) => ({ value, label: t(`settings.advanced.modelUnload.options.${value}`) }))}
                selectedValue={settings?.model_unload_timeout ?? "never"}
                onSelect={(value) => void pick(value as ModelUnloadTimeout)}
            />
        </SettingsRow>
    );
}
