// The searchable select box of the post-processing page, and its variant that takes typed values.
import { useTranslation } from "react-i18next";
import ReactSelect, { type ClassNamesConfig, type SingleValue } from "react-select";
import CreatableSelect from "react-select/creatable";

export type SelectOption = { value: string; label: string };

type Props = {
    value: string | null;
    options: SelectOption[];
    onChange: (value: string | null) => void;
    placeholder?: string;
    disabled?: boolean;
    isLoading?: boolean;
    isClearable?: boolean;
    ariaLabel?: string;
    className?: string;
};

const CLASSES: ClassNamesConfig<SelectOption, false> = {
    control: ({ isFocused }) =>
        `!min-h-10 !rounded-[6px] !bg-background !shadow-none ${
            isFocused ? "!border-logo-primary ring-1 ring-logo-primary" : "!border-line-strong"
        }`,
    menu: () => "!z-30 !rounded-md !border !border-line !bg-background !shadow-lg",
    option: ({ isSelected, isFocused }) =>
        `!text-sm !text-text ${isSelected ? "!bg-logo-primary/20" : isFocused ? "!bg-logo-primary/10" : "!bg-transparent"}`,
    placeholder: () => "!text-ink-3 !text-sm",
    singleValue: () => "!text-text !text-sm",
    input: () => "!text-text !text-sm",
    indicatorSeparator: () => "!bg-line",
};

// A value that no option carries is shown as an option of its own.
function withValue(options: SelectOption[], value: string | null): { options: SelectOption[]; chosen: SelectOption | null } {
    if (value === null || value === "") return { options, chosen: null };
    const found = options.find((o) => o.value === value);
    if (found) return { options, chosen: found };
    const own = { value, label: value };
    return { options: [...options, own], chosen: own };
}

export function Select({ value, options, onChange, placeholder, disabled, isLoading, isClearable, ariaLabel, className }: Props) {
    const shown = withValue(options, value);
    return (
        <ReactSelect<SelectOption, false>
            className={className}
            menuPlacement="auto"
            classNames={CLASSES}
            aria-label={ariaLabel}
            options={shown.options}
            value={shown.chosen}
            placeholder={placeholder}
            isDisabled={disabled}
            isLoading={isLoading}
            isClearable={isClearable}
            onChange={(option: SingleValue<SelectOption>) => onChange(option?.value ?? null)}
        />
    );
}

export function ModelSelect({ value, options, onChange, placeholder, disabled, isLoading, ariaLabel, className }: Props) {
    const { t } = useTranslation();
    const shown = withValue(options, value);
    return (
        <CreatableSelect<SelectOption, false>
            className={className}
            menuPlacement="auto"
            classNames={CLASSES}
            aria-label={ariaLabel}
            options={shown.options}
            value={shown.chosen}
            placeholder={placeholder}
            isDisabled={disabled}
            isLoading={isLoading}
            isClearable
            formatCreateLabel={(text) => t("settings.postProcessing.api.model.useTyped", { value: text })}
            onCreateOption={(text) => {
                const trimmed = text.trim();
                if (trimmed !== "") onChange(trimmed);
            }}
            onChange={(option: SingleValue<SelectOption>) => onChange(option?.value ?? "")}
        />
    );
}
