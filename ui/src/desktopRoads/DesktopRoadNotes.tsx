// What the Wayland session lets the text and the shortcuts do: the typing road in use or what to
// install or allow for one, and whether the shortcuts go through the desktop portal (with its refusal)
// or need a key binding of the compositor. Nothing is shown outside Wayland.
import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { commands, type DesktopRoads } from "../bindings";
import { useSettings } from "../stores/useSettings";

// Asked again whenever the typing tool or a binding changes, so a refusal of the desktop shows up.
export function useDesktopRoads(): DesktopRoads | null {
    const { settings } = useSettings();
    const [roads, setRoads] = useState<DesktopRoads | null>(null);
    const tool = settings?.typing_tool;
    const bindings = JSON.stringify(settings?.bindings ?? {});
    useEffect(() => {
        let live = true;
        commands
            .getDesktopRoads()
            .then((answer) => {
                if (!live) return;
                if (answer.status === "ok") setRoads(answer.data);
                else console.error("Failed to read the desktop roads:", answer.error);
            })
            .catch((fault) => console.error("Failed to read the desktop roads:", fault));
        return () => {
            live = false;
        };
    }, [tool, bindings]);
    return roads;
}

const LACKS = ["virtual_keyboard", "wtype_installed", "uinput_access", "uinput_tool_installed"];

// The roads are named by their programs; the portal's keyboard by the portal's own program name.
const roadName = (road: string) => (road === "remote_desktop" ? "xdg-desktop-portal (RemoteDesktop)" : road);

export function TypingRoadNote({ roads }: { roads: DesktopRoads | null }) {
    const { t } = useTranslation();
    if (!roads?.wayland) return null;
    if (roads.typing_road)
        return (
            <p className="text-small text-ink-2" data-testid="typing-road">
                {t("settings.advanced.typingTool.wayland.inUse", { tool: roadName(roads.typing_road) })}
            </p>
        );
    return (
        <div className="text-small text-text" data-testid="typing-road" role="status">
            <p>{t("settings.advanced.typingTool.wayland.none")}</p>
            <ul className="list-disc ps-5">
                {roads.typing_lacks
                    .filter((lack) => LACKS.includes(lack))
                    .map((lack) => (
                        <li key={lack}>{t(`settings.advanced.typingTool.wayland.lacks.${lack}`)}</li>
                    ))}
            </ul>
        </div>
    );
}

const code = <code className="rounded bg-wash/20 px-1 font-mono" />;

export function ShortcutRoadNote({ roads }: { roads: DesktopRoads | null }) {
    const { t } = useTranslation();
    if (!roads?.wayland) return null;
    if (roads.shortcuts_through_portal)
        return (
            <div className="text-small" data-testid="shortcut-road">
                <p className="text-ink-2">{t("settings.general.shortcut.wayland.portal")}</p>
                {roads.shortcuts_refusal && (
                    <p className="text-text" role="alert">
                        {t("settings.general.shortcut.wayland.refused", { error: roads.shortcuts_refusal })}
                    </p>
                )}
            </div>
        );
    return (
        <div className="text-small text-text" data-testid="shortcut-road" role="status">
            <p>{t("settings.general.shortcut.wayland.noPortal")}</p>
            <ul className="list-disc ps-5">
                <li>
                    <Trans i18nKey="settings.general.shortcut.wayland.toggleTranscription" components={{ code }} />
                </li>
                <li>
                    <Trans i18nKey="settings.general.shortcut.wayland.togglePostProcess" components={{ code }} />
                </li>
                <li>
                    <Trans i18nKey="settings.general.shortcut.wayland.cancel" components={{ code }} />
                </li>
            </ul>
            <p className="text-ink-2">
                <Trans i18nKey="settings.general.shortcut.wayland.signals" components={{ code }} />
            </p>
        </div>
    );
}

// Both notes, for the onboarding.
export function DesktopRoadNotes() {
    const roads = useDesktopRoads();
    if (!roads?.wayland) return null;
    return (
        <div className="flex flex-col gap-2 pt-2" data-testid="desktop-roads">
            <ShortcutRoadNote roads={roads} />
            <TypingRoadNote roads={roads} />
        </div>
    );
}
