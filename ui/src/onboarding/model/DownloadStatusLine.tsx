// One line about the onboarding's download for the later screens: running, checking, stopped or ready.
import { Check } from "lucide-react";
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import type { CatalogModel } from "../../models/catalogTypes";
import { downloadSizes, downloadTime } from "../../models/format";
import { ProgressRing } from "../../models/table/metrics";
import type { OnboardingModels } from "./onboardingModels";

export function DownloadStatusLine({ models, model }: { models: OnboardingModels; model: CatalogModel | undefined }) {
    const { t } = useTranslation();
    const state = models.downloadState(model);
    const seenBusy = useRef(false);
    const busy = state.state === "downloading" || state.state === "checking";
    useEffect(() => {
        if (busy) seenBusy.current = true;
    }, [busy]);
    if (busy) seenBusy.current = true;
    if (!model || models.preview || state.state === "none" || (state.state === "ready" && !seenBusy.current)) return null;
    const name = model.name;
    const info = models.infoFor(model);
    let symbol;
    let main;
    let detail: string | undefined;
    let tone = "text-text";
    if (state.state === "downloading") {
        symbol = <ProgressRing value={state.progress} size={20} />;
        main = t("onboarding.download.downloading", { name });
        const sizes = downloadSizes(state, info?.size_mb ?? 0);
        const time = downloadTime(state.etaSeconds);
        detail = time ? t("onboarding.download.progressLeft", { ...sizes, time }) : t("onboarding.download.progress", sizes);
    } else if (state.state === "checking") {
        symbol = <ProgressRing value={1} size={20} pulsing />;
        main = t("onboarding.download.checkingName", { name });
        detail = t("onboarding.download.checkingDetail");
    } else if (state.state === "failed") {
        symbol = <span className="grid h-5 w-5 place-items-center rounded-full bg-warning text-xs font-bold text-background">!</span>;
        main = t("onboarding.download.stopped", { name });
        detail = t("onboarding.download.retryDetail");
        tone = "text-warning";
    } else {
        symbol = (
            <span className="grid h-5 w-5 place-items-center rounded-full bg-moss text-background">
                <Check size={12} strokeWidth={3} aria-hidden />
            </span>
        );
        main = t("onboarding.download.ready", { name });
        tone = "text-moss";
    }
    return (
        <div className="flex items-center gap-2 text-start" data-testid="download-status">
            {symbol}
            <div className="flex flex-col leading-tight">
                <span role="status" className={`text-small font-medium ${tone}`}>
                    {main}
                </span>
                {detail && <span className="text-label text-ink-2">{detail}</span>}
            </div>
        </div>
    );
}
