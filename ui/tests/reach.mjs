// Checks run inside the settings window, in Chromium against the fake core and in the real application
// window: whatever its size, every control can be scrolled to and seen whole, nothing needs sideways
// scrolling, and every menu opens inside the window. Each function is self-contained: it is sent to the
// page as source text.

// The controls of the current page that cannot be seen whole once scrolled to, and the scrolling boxes
// (the page included) whose content is wider than they are.
export async function layoutFaults() {
    const frame = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    const describe = (el) =>
        `${el.tagName.toLowerCase()}${el.getAttribute("role") ? `[${el.getAttribute("role")}]` : ""} "${(
            el.getAttribute("aria-label") ||
            el.textContent ||
            el.getAttribute("placeholder") ||
            ""
        )
            .trim()
            .slice(0, 40)}"`;
    const faults = [];
    const page = document.scrollingElement;
    if (page.scrollWidth > innerWidth + 1) faults.push(`the page is ${page.scrollWidth} px wide in a ${innerWidth} px window`);
    for (const box of document.querySelectorAll("*")) {
        const style = getComputedStyle(box);
        if (!/auto|scroll/.test(style.overflowX) || box.clientWidth === 0) continue;
        if (box.scrollWidth > box.clientWidth + 1)
            faults.push(`${describe(box)} scrolls sideways (${box.scrollWidth} px in ${box.clientWidth} px)`);
    }
    const controls = [
        ...document.querySelectorAll("button, input, select, textarea, a[href], [role=switch], [role=slider], [tabindex='0']"),
    ].filter((el) => {
        // Controls kept out of reach on purpose (a collapsed part) are not the user's to reach.
        if (el.closest("[inert], [aria-hidden=true]")) return false;
        const r = el.getBoundingClientRect();
        return r.width > 2 && r.height > 2 && getComputedStyle(el).visibility !== "hidden";
    });
    for (const el of controls) {
        if (!el.isConnected) continue;
        el.scrollIntoView({ block: "center", inline: "nearest" });
        await frame();
        const r = el.getBoundingClientRect();
        const fits = r.width <= innerWidth && r.height <= innerHeight;
        const inside = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
        const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
        const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
        const hit = document.elementFromPoint(x, y);
        const seen = hit && (el.contains(hit) || hit.contains(el) || hit.closest("[data-sonner-toaster]"));
        if ((fits && !inside) || !seen)
            faults.push(
                `${describe(el)} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}` +
                    ` is ${seen ? "cut off" : `hidden under ${hit ? describe(hit) : "nothing"}`} in ${innerWidth}x${innerHeight}`,
            );
    }
    return faults;
}

// Opens every menu of the current page in turn, its button placed at the bottom of the window's scrolling
// area (where it has the least room below), and answers where a menu or one of its entries leaves the
// part of the window that can be seen.
export async function menuFaults() {
    const frame = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    const seenArea = (el) => {
        const area = { top: 0, bottom: innerHeight, left: 0, right: innerWidth };
        for (let node = el.parentElement; node && node !== document.body; node = node.parentElement) {
            const style = getComputedStyle(node);
            if (!/auto|scroll|hidden|clip/.test(`${style.overflowX} ${style.overflowY}`)) continue;
            const box = node.getBoundingClientRect();
            area.top = Math.max(area.top, box.top);
            area.bottom = Math.min(area.bottom, box.bottom);
            area.left = Math.max(area.left, box.left);
            area.right = Math.min(area.right, box.right);
        }
        return area;
    };
    const within = (r, a) => r.top >= a.top - 0.5 && r.bottom <= a.bottom + 0.5 && r.left >= a.left - 0.5 && r.right <= a.right + 0.5;
    const faults = [];
    const buttons = [...document.querySelectorAll("button[aria-haspopup=listbox]")].filter((b) => !b.disabled);
    for (const button of buttons) {
        const name = button.getAttribute("aria-label") || button.textContent.trim();
        button.scrollIntoView({ block: "end" });
        await frame();
        button.click();
        await frame();
        const menu = button.parentElement.querySelector("[role=listbox]");
        if (!menu) {
            faults.push(`"${name}" opened no list`);
            continue;
        }
        const area = seenArea(button);
        const box = menu.getBoundingClientRect();
        if (!within(box, area))
            faults.push(
                `the "${name}" list spans ${Math.round(box.top)}-${Math.round(box.bottom)} (x ${Math.round(box.left)}-${Math.round(box.right)})` +
                    ` outside the visible ${Math.round(area.top)}-${Math.round(area.bottom)} (x ${Math.round(area.left)}-${Math.round(area.right)})`,
            );
        for (const option of menu.querySelectorAll("[role=option]")) {
            // Only the list scrolls: scrolling the page would carry a list that overflows back into view.
            const m = menu.getBoundingClientRect();
            const o = option.getBoundingClientRect();
            if (o.bottom > m.bottom) menu.scrollTop += o.bottom - m.bottom;
            else if (o.top < m.top) menu.scrollTop -= m.top - o.top;
            await frame();
            const r = option.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (!within(r, seenArea(option)) || !within(r, area) || !hit || !option.contains(hit))
                faults.push(`"${option.textContent.trim()}" of the "${name}" list cannot be seen`);
        }
        button.click();
        await frame();
    }
    return faults;
}
