// Download progress as one bar with its speed, or one small bar per download.
import { Tooltip } from "../models/table/Tooltip";

export type BarEntry = { id: string; percentage: number; speed?: number; label?: string };

const clamp = (n: number) => Math.min(100, Math.max(0, n));

export function DownloadBars({
    entries,
    size,
    showSpeed,
}: {
    entries: BarEntry[];
    size: "medium" | "large";
    showSpeed: boolean;
}) {
    if (entries.length === 0) return null;
    if (entries.length === 1) {
        const [entry] = entries as [BarEntry];
        return (
            <span className="flex items-center gap-2">
                <progress
                    value={clamp(entry.percentage)}
                    max={100}
                    className={`download-bar ${size === "medium" ? "h-1.5 w-20" : "h-2 w-24"}`}
                />
                {showSpeed && (
                    <span className="tabular-nums">
                        {typeof entry.speed === "number" && entry.speed > 0 ? `${entry.speed.toFixed(1)}MB/s` : "Downloading..."}
                    </span>
                )}
            </span>
        );
    }
    return (
        <span className="flex items-center gap-1">
            {entries.map((entry) => (
                <Tooltip key={entry.id} text={entry.label ?? `${entry.percentage}%`}>
                    <progress value={clamp(entry.percentage)} max={100} className="download-bar h-1.5 w-3" />
                </Tooltip>
            ))}
            <span className="ms-1">{`${entries.length} downloading...`}</span>
        </span>
    );
}
