// The sections of the settings, in sidebar order, with the condition under which each is listed.
import { Clock, Cog, Cpu, FlaskConical, Info, Mic, Sparkles, type LucideIcon } from "lucide-react";
import type { AppSettings } from "../bindings";

export type SectionId = "general" | "history" | "models" | "advanced" | "postprocessing" | "debug" | "about";

export type SettingsSection = {
    id: SectionId;
    labelKey: string;
    Icon: LucideIcon;
    listed: (settings: AppSettings | null) => boolean;
};

const always = () => true;

export const SECTIONS: SettingsSection[] = [
    { id: "general", labelKey: "sidebar.general", Icon: Mic, listed: always },
    { id: "history", labelKey: "sidebar.history", Icon: Clock, listed: always },
    { id: "models", labelKey: "sidebar.models", Icon: Cpu, listed: always },
    { id: "advanced", labelKey: "sidebar.advanced", Icon: Cog, listed: always },
    {
        id: "postprocessing",
        labelKey: "sidebar.postProcessing",
        Icon: Sparkles,
        listed: (s) => s?.post_process_enabled === true,
    },
    { id: "debug", labelKey: "sidebar.debug", Icon: FlaskConical, listed: (s) => s?.debug_mode === true },
    { id: "about", labelKey: "sidebar.about", Icon: Info, listed: always },
];

export function listedSections(settings: AppSettings | null): SettingsSection[] {
    return SECTIONS.filter((section) => section.listed(settings));
}
