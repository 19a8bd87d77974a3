// Single- and multi-line text fields in the settings' look.
import type { InputHTMLAttributes, TextareaHTMLAttributes } from "react";

type Variant = "default" | "compact";
const FIELD =
    "rounded-md border border-line-strong bg-wash text-sm font-semibold transition-colors hover:border-logo-primary focus:border-logo-primary focus:outline-none disabled:opacity-60";

export function TextInput({
    variant = "default",
    className = "",
    ...props
}: InputHTMLAttributes<HTMLInputElement> & { variant?: Variant }) {
    const padding = variant === "compact" ? "px-2 py-1" : "px-3 py-2";
    return <input {...props} className={`${FIELD} ${padding} ${className}`} />;
}

export function TextArea({
    variant = "default",
    className = "",
    ...props
}: TextareaHTMLAttributes<HTMLTextAreaElement> & { variant?: Variant }) {
    const padding = variant === "compact" ? "min-h-[80px] px-2 py-1" : "min-h-[100px] px-3 py-2";
    return <textarea {...props} className={`${FIELD} resize-y ${padding} ${className}`} />;
}
