// A settings row with a range input, the value as text and an optional reset button.
import { useTranslation } from "react-i18next";
import { ResetButton } from "./ResetButton";
import { SettingsRow, type DescriptionMode } from "./SettingsRow";

type Props = {
    value: number;
    onChange: (value: number) => void;
    min: number;
    max: number;
    step?: number;
    disabled?: boolean;
    label: string;
    description?: string;
    descriptionMode?: DescriptionMode;
    grouped?: boolean;
    showValue?: boolean;
    formatValue?: (value: number) => string;
    onReset?: () => void;
    isResetting?: boolean;
};

export const fillPercent = (value: number, min: number, max: number) =>
    max === min ? 0 : ((value - min) / (max - min)) * 100;

export function Slider({
    value,
    onChange,
    min,
    max,
    step = 0.01,
    disabled = false,
    label,
    showValue = true,
    formatValue = (v) => v.toFixed(2),
    onReset,
    isResetting = false,
    ...row
}: Props) {
    const { t } = useTranslation();
    const fill = fillPercent(value, min, max);
    return (
        <SettingsRow title={label} {...row} layout="horizontal" disabled={disabled}>
            <div className="flex h-6 w-60 items-center gap-2">
                <input
                    type="range"
                    aria-label={label}
                    min={min}
                    max={max}
                    step={step}
                    value={value}
                    disabled={disabled}
                    onChange={(e) => onChange(Number(e.target.value))}
                    className="h-1.5 flex-1 cursor-pointer appearance-none rounded-full disabled:cursor-not-allowed"
                    style={{
                        background: `linear-gradient(to right, var(--color-background-ui) ${fill}%, var(--color-line) ${fill}%)`,
                    }}
                />
                {showValue && <span className="w-12 text-end text-sm">{formatValue(value)}</span>}
                {onReset && <ResetButton ariaLabel={t("common.reset")} onClick={onReset} disabled={disabled || isResetting} />}
            </div>
        </SettingsRow>
    );
}
