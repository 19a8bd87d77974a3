// How the text reaches the other application: the paste method, its script and the typing tool.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../bindings";
import { Dropdown, type DropdownOption } from "../../components/settings/Dropdown";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { TextInput } from "../../components/settings/TextInput";
import { osFacts } from "../../core/ipc";
import { TypingRoadNote, useDesktopRoads } from "../../desktopRoads/DesktopRoadNotes";
import { useSettings } from "../../stores/useSettings";

type Translate = (key: string, options?: Record<string, unknown>) => string;

export function pasteMethodOptions(os: string, stored: string, t: Translate): DropdownOption[] {
    const mac = os === "macos";
    const options: DropdownOption[] = [
        { value: "ctrl_v", label: t("settings.advanced.pasteMethod.options.clipboard", { modifier: mac ? "Cmd" : "Ctrl" }) },
    ];
    if (!mac || stored === "direct")
        options.push({ value: "direct", label: t("settings.advanced.pasteMethod.options.direct"), disabled: mac });
    options.push({ value: "none", label: t("settings.advanced.pasteMethod.options.none") });
    if (os === "windows" || os === "linux") {
        options.push({ value: "ctrl_shift_v", label: t("settings.advanced.pasteMethod.options.clipboardCtrlShiftV") });
        options.push({ value: "shift_insert", label: t("settings.advanced.pasteMethod.options.clipboardShiftInsert") });
    }
    if (os === "linux") options.push({ value: "external_script", label: t("settings.advanced.pasteMethod.options.externalScript") });
    return options;
}

export function PasteMethodRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const method = settings?.paste_method ?? "ctrl_v";
    const title = t("settings.advanced.pasteMethod.title");
    return (
        <SettingsRow
            title={title}
            description={t("settings.advanced.pasteMethod.description")}
            grouped={grouped}
            tooltipPosition="bottom"
        >
            <div className="flex flex-col items-stretch gap-2">
                <Dropdown
                    ariaLabel={title}
                    options={pasteMethodOptions(osFacts().type, method, t)}
                    selectedValue={method}
                    disabled={isUpdating("paste_method")}
                    onSelect={(value) => void updateSetting("paste_method", value as never)}
                />
                {method === "external_script" && (
                    <TextInput
                        aria-label={t("settings.advanced.pasteMethod.scriptPath")}
                        placeholder="/path/to/your/script.sh"
                        value={settings?.external_script_path ?? ""}
                        disabled={isUpdating("external_script_path")}
                        onChange={(e) => void updateSetting("external_script_path", e.target.value)}
                    />
                )}
            </div>
        </SettingsRow>
    );
}

export function TypingToolRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const [tools, setTools] = useState<string[]>(["auto"]);
    useEffect(() => {
        let live = true;
        commands
            .getAvailableTypingTools()
            .then((list) => {
                if (live) setTools(["auto", ...list.filter((tool) => tool !== "auto")]);
            })
            .catch((fault) => console.error("Failed to load typing tools:", fault));
        return () => {
            live = false;
        };
    }, []);
    const roads = useDesktopRoads();
    const title = t("settings.advanced.typingTool.title");
    return (
        <SettingsRow
            title={title}
            description={t("settings.advanced.typingTool.description")}
            grouped={grouped}
            tooltipPosition="bottom"
        >
            <div className="flex max-w-xs flex-col items-stretch gap-2">
                <Dropdown
                    ariaLabel={title}
                    options={tools.map((tool) => ({
                        value: tool,
                        label: tool === "auto" ? t("settings.advanced.typingTool.auto") : tool,
                    }))}
                    selectedValue={settings?.typing_tool ?? "auto"}
                    disabled={isUpdating("typing_tool")}
                    onSelect={(value) => void updateSetting("typing_tool", value as never)}
                />
                <TypingRoadNote roads={roads} />
            </div>
        </SettingsRow>
    );
}
