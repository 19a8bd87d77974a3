// A dismissible dialog above the whole window: a dimmed layer, a box with a title and a close button,
// and a scrolling body whose edges fade. The focus stays inside while it is open.
import { X } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";

type Props = { open: boolean; title: string; closeLabel: string; onOpenChange: (open: boolean) => void; children: ReactNode };

const FOCUSABLE = "a[href], button:not([disabled]), textarea, input, select, [tabindex]";

function focusables(box: HTMLElement): HTMLElement[] {
    return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
        (el) =>
            el.getAttribute("tabindex") !== "-1" &&
            !el.hasAttribute("disabled") &&
            el.getAttribute("aria-hidden") !== "true" &&
            el.getClientRects().length > 0,
    );
}

export function ModalDialog({ open, title, closeLabel, onOpenChange, children }: Props) {
    const box = useRef<HTMLDivElement | null>(null);
    const titleId = useId();
    const latest = useRef(onOpenChange);
    latest.current = onOpenChange;

    useEffect(() => {
        if (!open) return;
        const before = document.activeElement as HTMLElement | null;
        const overflow = document.body.style.overflow;
        document.body.style.overflow = "hidden";
        const frame = requestAnimationFrame(() => box.current?.focus());
        const onKey = (event: KeyboardEvent) => {
            const node = box.current;
            if (event.key === "Escape") {
                event.preventDefault();
                latest.current(false);
            } else if (event.key === "Tab" && node) {
                event.preventDefault();
                const list = focusables(node);
                if (list.length === 0) return node.focus();
                const at = list.indexOf(document.activeElement as HTMLElement);
                const next = event.shiftKey
                    ? at <= 0
                        ? list.length - 1
                        : at - 1
                    : at === -1 || at === list.length - 1
                      ? 0
                      : at + 1;
                list[next]?.focus();
            }
        };
        document.addEventListener("keydown", onKey);
        return () => {
            cancelAnimationFrame(frame);
            document.removeEventListener("keydown", onKey);
            document.body.style.overflow = overflow;
            before?.focus?.();
        };
    }, [open]);

    if (!open) return null;
    return createPortal(
        <div
            className="fixed inset-0 z-[100] flex items-center justify-center bg-black/50 p-4 sm:p-6"
            onMouseDown={(event) => {
                if (event.target === event.currentTarget) onOpenChange(false);
            }}
        >
            <div
                ref={box}
                role="dialog"
                aria-modal="true"
                aria-labelledby={titleId}
                tabIndex={-1}
                className="flex max-h-[calc(100vh-2rem)] w-full max-w-[32rem] flex-col overflow-hidden rounded-lg border border-line bg-background shadow-xl outline-none sm:max-h-[calc(100vh-3rem)]"
            >
                <header className="flex items-center justify-between gap-2 border-b border-line px-4 py-2.5">
                    <h2 id={titleId} className="text-base font-semibold">
                        {title}
                    </h2>
                    <button
                        type="button"
                        aria-label={closeLabel}
                        onClick={() => onOpenChange(false)}
                        className="rounded-md border border-transparent p-1 text-ink-3 hover:border-line hover:bg-wash hover:text-text"
                    >
                        <X size={16} aria-hidden />
                    </button>
                </header>
                <div
                    className="overflow-y-auto px-4 pt-3 pb-4"
                    style={{
                        maskImage: "linear-gradient(to bottom, transparent 0, black 10px, black calc(100% - 20px), transparent 100%)",
                    }}
                >
                    {children}
                </div>
            </div>
        </div>,
        document.body,
    );
}
