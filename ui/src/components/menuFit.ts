// Keeps an open menu inside the part of the window where it can be seen: it opens on the side of its
// anchor with room for it (the preferred side when both have), is never taller than that room (it scrolls
// instead), and moves sideways rather than leave the window. A tiling desktop can make the window small.
import { useLayoutEffect, type RefObject } from "react";

const GAP = 4; // between the anchor and the menu
const MARGIN = 8; // kept free at the window's edges
const SMALLEST = 96; // a menu is never squeezed below this; the window scrolls then

export type MenuSide = "below" | "above";
type Area = { top: number; bottom: number; left: number; right: number };

// The viewport cut by every ancestor that clips or scrolls what overflows it.
export function visibleArea(from: Element): Area {
    const area = { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
    for (let node = from.parentElement; node && node !== document.body; node = node.parentElement) {
        const style = getComputedStyle(node);
        if (!/auto|scroll|hidden|clip/.test(`${style.overflowX} ${style.overflowY}`)) continue;
        const box = node.getBoundingClientRect();
        area.top = Math.max(area.top, box.top);
        area.bottom = Math.min(area.bottom, box.bottom);
        area.left = Math.max(area.left, box.left);
        area.right = Math.min(area.right, box.right);
    }
    return area;
}

// Places the menu, an absolutely positioned element whose offset parent is its anchor, each time it opens
// and when the window changes size. `tallest` is the menu's own height limit in pixels.
export function placeMenu(menu: HTMLElement, preferred: MenuSide, tallest: number) {
    const anchor = menu.offsetParent;
    if (!anchor) return;
    const style = menu.style;
    style.maxHeight = style.maxWidth = style.translate = "";
    const area = visibleArea(anchor);
    style.maxWidth = `${Math.max(0, area.right - area.left - 2 * MARGIN)}px`;
    const box = anchor.getBoundingClientRect();
    const room = { below: area.bottom - box.bottom - GAP - MARGIN, above: box.top - area.top - GAP - MARGIN };
    const wanted = Math.min(menu.scrollHeight, tallest);
    const other: MenuSide = preferred === "below" ? "above" : "below";
    const side = room[preferred] < wanted && room[other] > room[preferred] ? other : preferred;
    style.top = side === "below" ? "100%" : "auto";
    style.bottom = side === "above" ? "100%" : "auto";
    style.marginTop = side === "below" ? `${GAP}px` : "0";
    style.marginBottom = side === "above" ? `${GAP}px` : "0";
    style.maxHeight = `${Math.max(SMALLEST, Math.min(tallest, room[side]))}px`;
    style.overflowY = "auto";
    const placed = menu.getBoundingClientRect();
    let shift = 0;
    if (placed.right > area.right - MARGIN) shift = area.right - MARGIN - placed.right;
    if (placed.left + shift < area.left + MARGIN) shift = area.left + MARGIN - placed.left;
    if (shift !== 0) style.translate = `${shift}px 0`;
}

export function useMenuFit(
    menu: RefObject<HTMLElement | null>,
    open: boolean,
    { preferred = "below", tallest = 240 }: { preferred?: MenuSide; tallest?: number } = {},
) {
    useLayoutEffect(() => {
        const element = menu.current;
        if (!open || !element) return;
        const place = () => placeMenu(element, preferred, tallest);
        place();
        window.addEventListener("resize", place);
        return () => window.removeEventListener("resize", place);
    }, [menu, open, preferred, tallest]);
}
