// The list's own scrollbar: a thumb in a strip at the trailing edge, shown while the pointer is over the
// list and shortly after a scroll, and draggable.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";

const STRIP = 14;
const INSET = 3;
const MIN_THUMB = 32;
const LINGER_MS = 800;

type Geometry = { top: number; height: number; track: number; scrollable: number };

export function thumbGeometry(visible: number, total: number, scrollTop: number): Geometry {
    const track = Math.max(0, visible - 2 * INSET);
    const scrollable = total - visible;
    const height = Math.min(track, Math.max(MIN_THUMB, total > 0 ? (track * visible) / total : track));
    const fraction = scrollable > 0 ? scrollTop / scrollable : 0;
    return { top: INSET + fraction * (track - height), height, track, scrollable };
}

export function useListScrollbar(list: RefObject<HTMLDivElement | null>) {
    const [geometry, setGeometry] = useState<Geometry>({ top: 0, height: 0, track: 0, scrollable: 0 });
    const [hovered, setHovered] = useState(false);
    const [recent, setRecent] = useState(false);
    const timer = useRef<number | undefined>(undefined);

    const measure = useCallback(() => {
        const el = list.current;
        if (el) setGeometry(thumbGeometry(el.clientHeight, el.scrollHeight, el.scrollTop));
    }, [list]);

    const onScroll = useCallback(() => {
        measure();
        setRecent(true);
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setRecent(false), LINGER_MS);
    }, [measure]);

    useEffect(() => {
        const el = list.current;
        if (!el) return;
        const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
        observer?.observe(el);
        for (const child of el.children) observer?.observe(child);
        measure();
        return () => {
            observer?.disconnect();
            window.clearTimeout(timer.current);
        };
    }, [list, measure]);

    return { geometry, onScroll, measure, visible: hovered || recent, setHovered };
}

type Props = { list: RefObject<HTMLDivElement | null>; geometry: Geometry; visible: boolean };

export function ScrollThumb({ list, geometry, visible }: Props) {
    if (geometry.scrollable <= 1) return null;
    const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
        const el = list.current;
        if (!el) return;
        event.preventDefault();
        const startY = event.clientY;
        const startTop = el.scrollTop;
        const ratio = geometry.scrollable / Math.max(1, geometry.track - geometry.height);
        const move = (e: PointerEvent) => {
            el.scrollTop = startTop + (e.clientY - startY) * ratio;
        };
        const up = () => {
            window.removeEventListener("pointermove", move);
            window.removeEventListener("pointerup", up);
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", up);
    };
    return (
        <div
            aria-hidden
            className={`absolute end-0 top-0 h-full transition-opacity duration-200 ${visible ? "opacity-100" : "opacity-0"}`}
            style={{ width: STRIP }}
        >
            <div
                data-testid="scroll-thumb"
                onPointerDown={onPointerDown}
                className="absolute end-[4px] w-[6px] rounded-full bg-line-strong/70 hover:bg-line-strong"
                style={{ top: geometry.top, height: geometry.height }}
            />
        </div>
    );
}
