// The frame of one setting: its title (with the description inline or behind an info button) and its control.
import type { ReactNode } from "react";
import { InfoButton } from "./InfoButton";

export type DescriptionMode = "tooltip" | "inline";

export type SettingsRowProps = {
    title: string;
    description?: ReactNode;
    children?: ReactNode;
    descriptionMode?: DescriptionMode;
    grouped?: boolean;
    layout?: "horizontal" | "stacked";
    disabled?: boolean;
    tooltipPosition?: "top" | "bottom";
};

export function SettingsRow({
    title,
    description,
    children,
    descriptionMode = "tooltip",
    grouped = false,
    layout = "horizontal",
    disabled = false,
    tooltipPosition = "top",
}: SettingsRowProps) {
    const frame = `px-4 py-2 ${grouped ? "" : "rounded-lg border border-line"}`;
    const inline = descriptionMode !== "tooltip";
    const titleBlock = (
        <div className={`min-w-0 ${layout === "horizontal" ? "max-w-2/3" : ""} ${disabled ? "opacity-50" : ""}`}>
            <div className="flex items-center gap-2">
                <h3 className="text-sm font-medium">{title}</h3>
                {!inline && description && (
                    <InfoButton title={title} text={description} placement={tooltipPosition === "bottom" ? "below" : "above"} />
                )}
            </div>
            {inline &&
                description &&
                (typeof description === "string" ? (
                    <p className="text-sm text-ink-3">{description}</p>
                ) : (
                    <div className="text-sm text-ink-3">{description}</div>
                ))}
        </div>
    );
    if (layout === "stacked")
        return (
            <div className={`flex flex-col gap-2 ${frame}`}>
                {titleBlock}
                <div className="w-full">{children}</div>
            </div>
        );
    return (
        // In a narrow window the control moves under its title instead of being cut off.
        <div className={`flex min-h-12 flex-wrap items-center justify-between gap-x-4 gap-y-2 ${frame}`}>
            {titleBlock}
            <div className="ms-auto flex max-w-full shrink-0 flex-wrap items-center justify-end gap-2">{children}</div>
        </div>
    );
}
