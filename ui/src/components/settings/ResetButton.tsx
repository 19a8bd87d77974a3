// A small button that puts a setting back to its default.
import { RotateCcw } from "lucide-react";
import type { ReactNode } from "react";

type Props = { onClick: () => void; disabled?: boolean; className?: string; ariaLabel?: string; children?: ReactNode };

export function ResetButton({ onClick, disabled = false, className = "", ariaLabel, children }: Props) {
    return (
        <button
            type="button"
            onClick={onClick}
            disabled={disabled}
            aria-label={ariaLabel}
            className={`rounded-md p-1 ${
                disabled ? "text-ink-3 opacity-50" : "hover:bg-logo-primary/20 active:translate-y-px active:bg-logo-primary/50"
            } ${className}`}
        >
            {children ?? <RotateCcw aria-hidden size={20} />}
        </button>
    );
}
