// A settings row whose control is a switch; a spinner covers it while the change is on its way.
import { SettingsRow, type DescriptionMode } from "./SettingsRow";
import { Switch } from "./Switch";

type Props = {
    checked: boolean;
    onChange: (checked: boolean) => void;
    disabled?: boolean;
    isUpdating?: boolean;
    label: string;
    description?: string;
    descriptionMode?: DescriptionMode;
    grouped?: boolean;
    tooltipPosition?: "top" | "bottom";
};

export function ToggleRow({ checked, onChange, disabled = false, isUpdating = false, label, ...row }: Props) {
    return (
        <SettingsRow title={label} {...row}>
            <div className="relative">
                <Switch checked={checked} onChange={onChange} disabled={disabled || isUpdating} ariaLabel={label} />
                {isUpdating && (
                    <span
                        role="status"
                        className="absolute inset-0 m-auto size-4 animate-spin rounded-full border-2 border-logo-primary border-t-transparent"
                    />
                )}
            </div>
        </SettingsRow>
    );
}
