// The info circle that carries a row's description in a tooltip; a press opens it at once.
import type { ReactNode } from "react";
import { Info } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Tooltip } from "../../models/table/Tooltip";

type Props = { title?: string; text: ReactNode; placement?: "above" | "below" };

export function InfoButton({ title, text, placement = "above" }: Props) {
    const { t } = useTranslation();
    return (
        <Tooltip title={title} text={text} placement={placement} showOnPress>
            <button
                type="button"
                aria-label={t("common.moreInformation")}
                className="cursor-help text-ink-3 transition-colors duration-200 hover:text-logo-primary"
            >
                <Info className="size-4" aria-hidden />
            </button>
        </Tooltip>
    );
}
