// Reading the recording overlay: its page through the driver when the overlay's view is one of the
// session's windows, and its picture (the accent-coloured bars counted by column) either way.
import { spawnSync } from "node:child_process";

// The theme's accent in light and dark (the meter's bars and the status dot).
const ACCENTS = [
    [0x9d, 0xb9, 0xf2],
    [0x7b, 0xa7, 0xf0],
];

let overlayHandle;
let mainHandle;

async function findOverlay(session) {
    if (overlayHandle !== undefined) return overlayHandle;
    const handles = await session.windows().catch(() => []);
    mainHandle = handles[0];
    overlayHandle = null;
    for (const handle of handles) {
        await session.switchTo(handle);
        const page = await session.script("return location.pathname;").catch(() => "");
        if (page.includes("overlay")) overlayHandle = handle;
        else mainHandle = handle;
    }
    if (mainHandle) await session.switchTo(mainHandle);
    return overlayHandle;
}

// The meter: the bars' heights as the page sets them and as they are drawn at this moment (they ease
// over 80 ms), "ready" or "arming", and the live text; null when the overlay's page cannot be reached.
export async function overlayMeter(session) {
    const handle = await findOverlay(session);
    if (!handle) return null;
    await session.switchTo(handle);
    try {
        return await session.script(`
            const meter = document.querySelector('[data-testid="meter"]');
            if (!meter) return null;
            const bars = [...meter.children];
            return { heights: bars.map((bar) => parseFloat(bar.style.height) || 0),
                     drawn: bars.map((bar) => Math.round(bar.getBoundingClientRect().height)),
                     visibility: document.visibilityState,
                     state: meter.classList.contains("ready") ? "ready" : "arming",
                     liveText: document.querySelector(".overlay-text p")?.textContent ?? "" };`);
    } finally {
        await session.switchTo(mainHandle);
    }
}

// Records, inside the overlay's page, the mean bar height the page sets at every meter update, so that
// comparisons do not depend on how often a busy test machine gets to sample the window. `take()` returns
// the heights recorded since the last call; null when the overlay's page cannot be reached.
export async function meterRecorder(session) {
    const handle = await findOverlay(session);
    if (!handle) return null;
    const inOverlay = async (script) => {
        await session.switchTo(handle);
        try {
            return await session.script(script);
        } finally {
            await session.switchTo(mainHandle);
        }
    };
    await inOverlay(`
        if (!window.__meterMeans) {
            window.__meterMeans = [];
            new MutationObserver(() => {
                const meter = document.querySelector('[data-testid="meter"]');
                if (!meter || meter.children.length === 0) return;
                const heights = [...meter.children].map((bar) => parseFloat(bar.style.height) || 0);
                window.__meterMeans.push(heights.reduce((a, b) => a + b, 0) / heights.length);
            }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["style"] });
        }`);
    return { take: () => inOverlay("const means = window.__meterMeans; window.__meterMeans = []; return means;") };
}

// The mean of the highest quarter of `values`: how high the bars stand while speech plays, whatever the
// length of the silence around it.
export function upperQuarterMean(values) {
    const sorted = [...values].sort((a, b) => b - a);
    const top = sorted.slice(0, Math.max(1, Math.ceil(sorted.length / 4)));
    return top.reduce((a, b) => a + b, 0) / top.length;
}

// Per picture column, the number of accent pixels. The leftmost run of such columns is the status dot;
// the runs after it are the bars (`bars`: the height of each).
export function accentColumns(file) {
    const size = spawnSync("identify", ["-format", "%w %h", file], { encoding: "utf8" }).stdout.trim().split(" ").map(Number);
    const [width, height] = size;
    const rgb = spawnSync("/usr/bin/convert", [file, "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 }).stdout;
    const counts = new Array(width).fill(0);
    for (let y = 0; y < height; y++)
        for (let x = 0; x < width; x++) {
            const i = (y * width + x) * 3;
            const near = ACCENTS.some(([r, g, b]) => Math.abs(rgb[i] - r) + Math.abs(rgb[i + 1] - g) + Math.abs(rgb[i + 2] - b) < 40);
            if (near) counts[x]++;
        }
    const runs = [];
    for (let x = 0; x < width; x++) {
        if (counts[x] === 0) continue;
        if (runs.length > 0 && runs.at(-1).end === x - 1) runs.at(-1).end = x;
        else runs.push({ start: x, end: x });
    }
    const tall = (run) => Math.max(...counts.slice(run.start, run.end + 1));
    const [dot, ...bars] = runs;
    return { dot: dot ? tall(dot) : 0, bars: bars.map(tall) };
}
