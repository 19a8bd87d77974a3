// An on/off switch drawn over a visually hidden checkbox.
type Props = {
    checked: boolean;
    onChange: (checked: boolean) => void;
    disabled?: boolean;
    ariaLabel?: string;
    ariaLabelledBy?: string;
};

export function Switch({ checked, onChange, disabled = false, ariaLabel, ariaLabelledBy }: Props) {
    return (
        <label className={`relative inline-flex ${disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer"}`}>
            <input
                type="checkbox"
                role="switch"
                className="peer sr-only"
                checked={checked}
                disabled={disabled}
                aria-label={ariaLabel}
                aria-labelledby={ariaLabelledBy}
                onChange={(e) => onChange(e.target.checked)}
            />
            <span
                aria-hidden
                className={`flex h-6 w-11 items-center rounded-full p-0.5 transition-colors peer-focus-visible:ring-4 peer-focus-visible:ring-logo-primary ${
                    checked ? "justify-end bg-background-ui" : "justify-start bg-line"
                }`}
            >
                <span className="size-5 rounded-full bg-white shadow" />
            </span>
        </label>
    );
}
