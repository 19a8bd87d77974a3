// Size, progress, time and speed texts of model downloads.
import i18n from "../i18n";

const BYTES_PER_MB = 1_048_576;

function number(value: number, fractionDigits: number): string {
    return new Intl.NumberFormat(i18n.language || "en", {
        minimumFractionDigits: fractionDigits,
        maximumFractionDigits: fractionDigits,
    }).format(value);
}

// Megabytes of 1,048,576 bytes as "731 MB", "43.2 MB", "1.2 GB" or "12 GB".
export function formatModelSize(megabytes: number | null | undefined): string {
    if (typeof megabytes !== "number" || !Number.isFinite(megabytes) || megabytes <= 0) return "Unknown size";
    if (megabytes >= 1024) {
        const gigabytes = megabytes / 1024;
        return `${number(gigabytes, gigabytes >= 10 ? 0 : 1)} GB`;
    }
    return `${number(megabytes, megabytes >= 100 ? 0 : 1)} MB`;
}

export type DownloadFigures = { progress: number; downloaded: number; total: number };

// Never 100 %: the last percent belongs to the check and the switch.
export function downloadPercent(state: { progress: number }): number {
    return Math.min(99, Math.floor(state.progress * 100));
}

export function downloadSizes(state: DownloadFigures, fallbackMegabytes: number): { done: string; total: string } {
    const done = formatModelSize(Math.max(state.downloaded, 1) / BYTES_PER_MB);
    const total =
        state.total > 0 ? formatModelSize(Math.max(state.total, 1) / BYTES_PER_MB) : formatModelSize(fallbackMegabytes);
    return { done, total };
}

export function downloadTime(seconds: number | null): string | undefined {
    if (seconds === null) return undefined;
    const [value, unit] = seconds >= 60 ? [Math.ceil(seconds / 60), "minute"] : [Math.ceil(seconds), "second"];
    return new Intl.NumberFormat(i18n.language || "en", { style: "unit", unit, unitDisplay: "short" }).format(value);
}

export function downloadSpeed(bytesPerSec: number | null): string | undefined {
    if (bytesPerSec === null) return undefined;
    return i18n.t("modelSelector.downloadSpeed", { speed: number(bytesPerSec / BYTES_PER_MB, 1) });
}
