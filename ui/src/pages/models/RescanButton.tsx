import { RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Tooltip } from "../../models/table/Tooltip";
import { useModelStore } from "../../stores/modelStore";

// Looks again for models that were put into the models folder or the hub cache by hand.
export function RescanButton() {
    const { t } = useTranslation();
    const rescanning = useModelStore((s) => s.isRescanning);
    const rescan = useModelStore((s) => s.rescanLocalModels);
    return (
        <Tooltip text={t("settings.models.rescan.tooltip")}>
            <button
                type="button"
                aria-label={t("settings.models.rescan.tooltip")}
                disabled={rescanning}
                onClick={() => void rescan()}
                className="flex h-[22px] w-[22px] items-center justify-center rounded-full normal-case hover:bg-wash/20 disabled:opacity-60"
            >
                <RefreshCw size={12} aria-hidden className={rescanning ? "animate-spin" : undefined} />
            </button>
        </Tooltip>
    );
}
