// A button showing the chosen option that opens a menu of options below (or above) it.
import { ChevronDown } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useMenuFit } from "../menuFit";

export type DropdownOption = { value: string; label: ReactNode; description?: string; disabled?: boolean };

type Props = {
    options: DropdownOption[];
    selectedValue: string | null | undefined;
    onSelect: (value: string) => void;
    className?: string;
    menuClassName?: string;
    placeholder?: string;
    disabled?: boolean;
    onOpen?: () => void;
    placement?: "below" | "above";
    tone?: "brand" | "neutral";
    ariaLabel?: string;
};

const TONES = {
    brand: { hover: "hover:bg-logo-primary/10", selected: "bg-logo-primary/20", border: "hover:border-logo-primary" },
    neutral: { hover: "hover:bg-wash", selected: "bg-line", border: "hover:border-ink-3" },
};

export function Dropdown({
    options,
    selectedValue,
    onSelect,
    className = "",
    menuClassName,
    placeholder = "Select an option...",
    disabled = false,
    onOpen,
    placement = "below",
    tone = "brand",
    ariaLabel,
}: Props) {
    const { t } = useTranslation();
    const [open, setOpen] = useState(false);
    const root = useRef<HTMLDivElement | null>(null);
    const menu = useRef<HTMLDivElement | null>(null);
    useMenuFit(menu, open, { preferred: placement });
    const colours = TONES[tone];
    const selected = options.find((o) => o.value === selectedValue);

    useEffect(() => {
        const onPress = (event: MouseEvent) => {
            if (!root.current?.contains(event.target as Node)) setOpen(false);
        };
        document.addEventListener("mousedown", onPress);
        return () => document.removeEventListener("mousedown", onPress);
    }, []);

    const toggle = () => {
        if (disabled) return;
        if (!open) onOpen?.();
        setOpen(!open);
    };
    const where = placement === "above" ? "bottom-full mb-1" : "top-full mt-1";

    return (
        <div ref={root} className={`relative w-full min-w-[200px] ${disabled ? "opacity-50" : ""} ${className}`}>
            <button
                type="button"
                aria-label={ariaLabel}
                aria-haspopup="listbox"
                aria-expanded={open}
                disabled={disabled}
                onClick={toggle}
                className={`flex w-full items-center justify-between gap-2 rounded-md border border-line-strong bg-wash px-2 py-1 text-start text-sm font-semibold transition-colors ${
                    disabled ? "cursor-not-allowed" : colours.border
                }`}
            >
                <span className="truncate">{selected ? selected.label : placeholder}</span>
                <ChevronDown aria-hidden className={`size-4 shrink-0 transition-transform duration-200 ${open ? "rotate-180" : ""}`} />
            </button>
            {open && (
                <div
                    ref={menu}
                    role="listbox"
                    className={`absolute z-50 max-h-60 overflow-y-auto rounded-md border border-line-strong bg-background shadow-lg ${
                        menuClassName ?? `inset-x-0 ${where}`
                    }`}
                >
                    {options.length === 0 && <div className="px-2 py-1 text-sm text-ink-3">{t("common.noOptionsFound")}</div>}
                    {options.map((option) => {
                        const isSelected = option.value === selectedValue;
                        return (
                            <button
                                key={option.value}
                                type="button"
                                role="option"
                                aria-selected={isSelected}
                                disabled={option.disabled}
                                onClick={() => {
                                    onSelect(option.value);
                                    setOpen(false);
                                }}
                                className={`block w-full px-2 py-1 text-start text-sm ${isSelected ? colours.selected : ""} ${
                                    option.disabled ? "cursor-not-allowed opacity-50" : colours.hover
                                } ${isSelected || option.description ? "font-semibold" : ""}`}
                            >
                                {option.label}
                                {option.description && (
                                    <span className="block text-xs font-normal text-ink-3">{option.description}</span>
                                )}
                            </button>
                        );
                    })}
                </div>
            )}
        </div>
    );
}
