// Calls back on a pointer press outside one element, while active.
import { useEffect, type RefObject } from "react";

export function useOutsidePointer(
    active: boolean,
    element: RefObject<HTMLElement | null>,
    onOutside: (target: EventTarget | null) => void,
) {
    useEffect(() => {
        const node = element.current;
        if (!active || !node) return;
        const onPress = (event: PointerEvent) => {
            if (!node.contains(event.target as Node | null)) onOutside(event.target);
        };
        document.addEventListener("pointerdown", onPress, true);
        return () => document.removeEventListener("pointerdown", onPress, true);
    }, [active, element, onOutside]);
}
