// The settings row of one shortcut binding: its combination, recorded anew on a click, and a reset.
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { ResetButton } from "../components/settings/ResetButton";
import { SettingsRow, type DescriptionMode } from "../components/settings/SettingsRow";
import { osFacts } from "../core/ipc";
import { useSettings } from "../stores/useSettings";
import { formatBindingText, osTypeOf } from "./keyNames";
import { useShortcutCapture } from "./useShortcutCapture";
import { useOutsidePointer } from "./watchOutsidePointer";

type Props = { bindingId: string; descriptionMode?: DescriptionMode; grouped?: boolean };

export function ShortcutEditor({ bindingId, descriptionMode = "tooltip", grouped }: Props) {
    const { t, i18n } = useTranslation();
    const { settings, isLoading, isUpdating, resetBinding } = useSettings();
    const os = osTypeOf(osFacts().type);
    const capture = useShortcutCapture(bindingId, os);
    const box = useRef<HTMLDivElement | null>(null);
    useOutsidePointer(capture.capturing, box, capture.cancel);

    const generic = (text: string, description = t("settings.general.shortcut.description")) => (
        <SettingsRow
            title={t("settings.general.shortcut.title")}
            description={description}
            descriptionMode={descriptionMode}
            grouped={grouped}
        >
            <span className="text-sm text-ink-3">{text}</span>
        </SettingsRow>
    );
    if (isLoading) return generic(t("settings.general.shortcut.loading"));
    const bindings = settings?.bindings ?? {};
    if (Object.keys(bindings).length === 0) return generic(t("settings.general.shortcut.none"));
    const binding = bindings[bindingId];
    if (!binding) return generic(t("settings.general.shortcut.none"), t("settings.general.shortcut.notFound"));

    const textKey = `settings.general.shortcut.bindings.${bindingId}`;
    const title = i18n.exists(`${textKey}.name`) ? t(`${textKey}.name`) : binding.name;
    const description = i18n.exists(`${textKey}.description`) ? t(`${textKey}.description`) : binding.description;
    const busy = isUpdating(`binding_${bindingId}`);
    return (
        <SettingsRow title={title} description={description} descriptionMode={descriptionMode} grouped={grouped}>
            {capture.capturing ? (
                <div
                    ref={box}
                    role="status"
                    aria-label={title}
                    className="min-w-32 rounded-md border border-logo-primary bg-logo-primary/20 px-2 py-1 text-sm font-semibold"
                >
                    {capture.partial ? formatBindingText(capture.partial, os) : t("settings.general.shortcut.pressKeys")}
                </div>
            ) : (
                <button
                    type="button"
                    aria-label={title}
                    onClick={() => void capture.start()}
                    className="min-w-32 cursor-pointer rounded-md border border-line-strong bg-wash px-2 py-1 text-sm font-semibold hover:border-logo-primary"
                >
                    {formatBindingText(binding.current_binding, os)}
                </button>
            )}
            <ResetButton
                ariaLabel={t("common.reset")}
                disabled={busy}
                onClick={() => void resetBinding(bindingId)}
            />
        </SettingsRow>
    );
}
