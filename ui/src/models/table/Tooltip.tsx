// A small explanatory bubble over (or under) one child, opened by hover after a pause, at once by
// keyboard focus or right after another tooltip closed.
import {
    cloneElement,
    useCallback,
    useEffect,
    useId,
    useLayoutEffect,
    useRef,
    useState,
    type ReactElement,
    type ReactNode,
} from "react";
import { createPortal } from "react-dom";

const OPEN_DELAY_MS = 380;
const WARM_WINDOW_MS = 600;
const GAP = 8;
const MARGIN = 8;
const ARROW_INSET = 12;
const MAX_WIDTH = 248;

let lastClosedAt = -Infinity;

type Props = {
    title?: ReactNode;
    text?: ReactNode;
    children: ReactElement<Record<string, unknown>>;
    placement?: "above" | "below";
    showOnPress?: boolean;
    className?: string;
};

type Position = { left: number; top: number; arrowLeft: number; below: boolean };

export function Tooltip({ title, text, children, placement = "above", showOnPress = false, className }: Props) {
    const [open, setOpen] = useState(false);
    const [position, setPosition] = useState<Position | null>(null);
    const anchor = useRef<HTMLElement | null>(null);
    const bubble = useRef<HTMLDivElement | null>(null);
    const timer = useRef<number | undefined>(undefined);
    const id = useId();

    const close = useCallback(() => {
        window.clearTimeout(timer.current);
        setOpen((was) => {
            if (was) lastClosedAt = performance.now();
            return false;
        });
    }, []);
    const openNow = useCallback(() => {
        window.clearTimeout(timer.current);
        setOpen(true);
    }, []);

    useEffect(() => () => window.clearTimeout(timer.current), []);
    useEffect(() => {
        if (!open) return;
        const onScroll = () => close();
        window.addEventListener("scroll", onScroll, true);
        return () => window.removeEventListener("scroll", onScroll, true);
    }, [open, close]);

    useLayoutEffect(() => {
        if (!open || !anchor.current || !bubble.current) return;
        const a = anchor.current.getBoundingClientRect();
        const b = bubble.current.getBoundingClientRect();
        const roomAbove = a.top - GAP - MARGIN >= b.height;
        const roomBelow = a.bottom + GAP + b.height + MARGIN <= window.innerHeight;
        const below = (placement === "below" && roomBelow) || !roomAbove;
        const centre = a.left + a.width / 2;
        const left = Math.min(Math.max(centre - b.width / 2, MARGIN), window.innerWidth - MARGIN - b.width);
        const top = below ? a.bottom + GAP : a.top - GAP - b.height;
        const arrowLeft = Math.min(Math.max(centre - left, ARROW_INSET), b.width - ARROW_INSET);
        setPosition({ left, top, arrowLeft, below });
    }, [open, placement, title, text]);

    if (!title && !text) return children;

    const childProps = children.props as Record<string, ((e: unknown) => void) | undefined>;
    const chain =
        (name: string, own: (e: unknown) => void) =>
        (e: unknown): void => {
            childProps[name]?.(e);
            own(e);
        };

    const trigger = cloneElement(children, {
        ref: (node: HTMLElement | null) => {
            anchor.current = node;
        },
        "aria-describedby": open ? id : undefined,
        onPointerEnter: chain("onPointerEnter", (e) => {
            if ((e as PointerEvent).pointerType !== "mouse") return;
            if (performance.now() - lastClosedAt < WARM_WINDOW_MS) openNow();
            else {
                window.clearTimeout(timer.current);
                timer.current = window.setTimeout(() => setOpen(true), OPEN_DELAY_MS);
            }
        }),
        onPointerLeave: chain("onPointerLeave", close),
        onPointerDown: chain("onPointerDown", () => (showOnPress ? openNow() : close())),
        onFocus: chain("onFocus", (e) => {
            const target = (e as FocusEvent).target as HTMLElement | null;
            if (target?.matches?.(":focus-visible")) openNow();
        }),
        onBlur: chain("onBlur", close),
    });

    return (
        <>
            {trigger}
            {open &&
                createPortal(
                    <div
                        ref={bubble}
                        id={id}
                        role="tooltip"
                        style={{
                            position: "fixed",
                            left: position?.left ?? -9999,
                            top: position?.top ?? -9999,
                            maxWidth: MAX_WIDTH,
                        }}
                        className={`tooltip-bubble pointer-events-none z-50 rounded-control bg-plum px-3 py-2 text-label text-white shadow-lg ${
                            position?.below ? "tooltip-below" : "tooltip-above"
                        } ${className ?? ""}`}
                    >
                        {title && <div className="font-bold">{title}</div>}
                        {text && <div className={title ? "opacity-75" : undefined}>{text}</div>}
                        <span
                            aria-hidden
                            className="absolute h-2 w-2 rotate-45 bg-plum"
                            style={{
                                left: (position?.arrowLeft ?? 0) - 4,
                                ...(position?.below ? { top: -4 } : { bottom: -4 }),
                            }}
                        />
                    </div>,
                    document.body,
                )}
        </>
    );
}
