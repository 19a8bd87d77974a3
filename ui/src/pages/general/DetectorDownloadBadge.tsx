// The language detector's download state: its size and a download arrow, or the running percent.
import { ArrowDown, X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { modelCatalog } from "../../models/modelCatalog";
import { Tooltip } from "../../models/table/Tooltip";

type Props = { downloading: boolean; percent: number; hint?: string; onCancel?: () => void };

function ProgressRing({ percent }: { percent: number }) {
    const r = 5.5;
    const length = 2 * Math.PI * r;
    return (
        <svg width={14} height={14} viewBox="0 0 14 14" aria-hidden className="-rotate-90">
            <circle cx={7} cy={7} r={r} fill="none" strokeWidth={2} className="stroke-line" />
            <circle
                cx={7}
                cy={7}
                r={r}
                fill="none"
                strokeWidth={2}
                strokeDasharray={length}
                strokeDashoffset={length * (1 - percent / 100)}
                className="stroke-logo-primary"
            />
        </svg>
    );
}

export function DetectorDownloadBadge({ downloading, percent, hint, onCancel }: Props) {
    const { t } = useTranslation();
    const badge = downloading ? (
        <span
            role="status"
            aria-label={t("modelSelector.downloading", { percentage: percent })}
            className="inline-flex items-center gap-1 text-xs text-ink-3"
        >
            <ProgressRing percent={percent} />
            {percent}%
        </span>
    ) : (
        <span className="inline-flex items-center gap-1 text-xs text-ink-3">
            {modelCatalog.detectorSizeText}
            <span aria-hidden className="inline-flex size-4 items-center justify-center rounded-full border border-dashed border-current">
                <ArrowDown size={10} />
            </span>
        </span>
    );
    const stopLabel = t("settings.general.language.stopDetectorDownload");
    return (
        <span className="inline-flex items-center gap-1">
            {hint ? (
                <Tooltip text={hint}>
                    <span tabIndex={0}>{badge}</span>
                </Tooltip>
            ) : (
                badge
            )}
            {downloading && onCancel && (
                <button
                    type="button"
                    title={stopLabel}
                    aria-label={stopLabel}
                    onClick={(e) => {
                        e.stopPropagation();
                        onCancel();
                    }}
                    className="rounded p-0.5 text-ink-3 hover:bg-wash hover:text-text"
                >
                    <X size={12} aria-hidden />
                </button>
            )}
        </span>
    );
}
