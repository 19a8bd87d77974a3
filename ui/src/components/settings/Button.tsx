// The settings' buttons in their variants and sizes.
import type { ButtonHTMLAttributes } from "react";

export type ButtonVariant =
    | "primary"
    | "primary-soft"
    | "secondary"
    | "outline"
    | "warning"
    | "danger"
    | "danger-ghost"
    | "ghost";

const VARIANTS: Record<ButtonVariant, string> = {
    primary: "border-background-ui bg-background-ui text-white hover:bg-background-ui/80 focus:bg-background-ui/80",
    "primary-soft": "border-transparent bg-logo-primary/20 focus:ring-2 focus:ring-logo-primary",
    secondary: "border-line bg-wash hover:border-logo-primary hover:bg-logo-primary/20 focus:border-logo-primary",
    outline: "border-line-strong bg-background hover:border-plum focus:ring-2 focus:ring-logo-primary",
    warning: "border-line bg-wash hover:border-warning hover:bg-warning/10 focus:border-warning",
    danger: "border-error bg-error text-background hover:bg-error/80 focus:bg-error/80",
    "danger-ghost": "border-transparent text-error hover:bg-error/10 focus:bg-error/10",
    ghost: "border-transparent hover:border-logo-primary hover:bg-wash focus:border-line",
};

const SIZES = { sm: "px-2 py-1 text-xs", md: "px-4 py-[5px] text-sm", lg: "px-4 py-2 text-base" };

type Props = ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant; size?: keyof typeof SIZES };

export function Button({ children, className = "", variant = "primary", size = "md", type = "button", ...props }: Props) {
    return (
        <button
            type={type}
            {...props}
            className={`cursor-pointer rounded-lg border font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${VARIANTS[variant]} ${SIZES[size]} ${className}`}
        >
            {children}
        </button>
    );
}
