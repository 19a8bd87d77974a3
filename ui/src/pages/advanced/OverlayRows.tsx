// The overlay style and, while an overlay is shown, where it sits.
import { useTranslation } from "react-i18next";
import type { OverlayPosition, OverlayStyle } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { useSettings } from "../../stores/useSettings";

const STYLES = ["none", "minimal", "live"] as const;
const POSITIONS = ["bottom", "top"] as const;

export function OverlayRows({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const style = settings?.overlay_style ?? "live";
    const position = settings?.overlay_position === "top" ? "top" : "bottom";
    const title = t("settings.advanced.overlay.style.title");
    const positionTitle = t("settings.advanced.overlay.position.title");
    return (
        <>
            <SettingsRow title={title} description={t("settings.advanced.overlay.style.description")} grouped={grouped}>
                <Dropdown
                    ariaLabel={title}
                    options={STYLES.map((value) => ({ value, label: t(`settings.advanced.overlay.style.options.${value}`) }))}
                    selectedValue={style}
                    disabled={isUpdating("overlay_style")}
                    onSelect={(value) => void updateSetting("overlay_style", value as OverlayStyle)}
                />
            </SettingsRow>
            {style !== "none" && (
                <SettingsRow
                    title={positionTitle}
                    description={t("settings.advanced.overlay.position.description")}
                    grouped={grouped}
                >
                    <Dropdown
                        ariaLabel={positionTitle}
                        options={POSITIONS.map((value) => ({
                            value,
                            label: t(`settings.advanced.overlay.position.options.${value}`),
                        }))}
                        selectedValue={position}
                        disabled={isUpdating("overlay_position")}
                        onSelect={(value) => void updateSetting("overlay_position", value as OverlayPosition)}
                    />
                </SettingsRow>
            )}
        </>
    );
}
