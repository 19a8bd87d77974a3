import { CircleHelp } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Tier } from "../../models/catalogTypes";
import { GradeChip, SpeedBars } from "../../models/table/metrics";
import { useMenuFit } from "../../components/menuFit";

const GRADE_BANDS = [
    ["A", "under", { max: 5 }],
    ["B", "between", { min: 5, max: 10 }],
    ["C", "between", { min: 10, max: 20 }],
    ["D", "between", { min: 20, max: 30 }],
    ["F", "over", { min: 30 }],
] as const;
const SPEED_BANDS = [
    [4, "underSeconds", { max: 2 }],
    [3, "betweenSeconds", { min: 2, max: 3.5 }],
    [2, "betweenSeconds", { min: 3.5, max: 7.5 }],
    [1, "betweenSeconds", { min: 7.5, max: 20 }],
] as const;

// How models are graded: the accuracy letters and the speed bars with their bands.
export function Legend({ tier }: { tier: Tier }) {
    const { t, i18n } = useTranslation();
    const [open, setOpen] = useState(false);
    const panel = useRef<HTMLDivElement | null>(null);
    const button = useRef<HTMLButtonElement | null>(null);
    const id = useId();
    useMenuFit(panel, open, { tallest: 640 });
    const number = (n: number) => new Intl.NumberFormat(i18n.language, { maximumFractionDigits: 1 }).format(n);
    const band = (values: { min?: number; max?: number }) =>
        Object.fromEntries(Object.entries(values).map(([k, v]) => [k, number(v)]));

    useEffect(() => {
        if (!open) return;
        const onPointer = (event: PointerEvent) => {
            const target = event.target as Node;
            if (!panel.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
        };
        const onKey = (event: KeyboardEvent) => {
            if (event.key !== "Escape") return;
            event.preventDefault();
            event.stopPropagation();
            setOpen(false);
        };
        document.addEventListener("pointerdown", onPointer);
        window.addEventListener("keydown", onKey, true);
        return () => {
            document.removeEventListener("pointerdown", onPointer);
            window.removeEventListener("keydown", onKey, true);
        };
    }, [open]);

    const name = t("settings.models.legend.open");
    return (
        <span className="relative">
            <button
                ref={button}
                type="button"
                title={name}
                aria-label={name}
                aria-expanded={open}
                aria-controls={id}
                onClick={() => setOpen((v) => !v)}
                className="flex h-[22px] w-[22px] items-center justify-center rounded-full hover:bg-wash/20"
            >
                <CircleHelp size={14} aria-hidden />
            </button>
            {open && (
                <div
                    ref={panel}
                    id={id}
                    role="dialog"
                    aria-label={name}
                    className="absolute end-0 top-7 z-40 w-[330px] rounded-card border border-line bg-background p-4 text-start text-label font-normal normal-case text-text shadow-lg"
                >
                    <p className="font-semibold">{t("modelTable.accuracy")}</p>
                    <p className="mb-2 text-ink-3">{t("settings.models.legend.accuracyNote")}</p>
                    <ul className="mb-3 grid grid-cols-[auto_1fr] items-center gap-x-3 gap-y-1">
                        {GRADE_BANDS.map(([letter, key, values]) => (
                            <li key={letter} className="contents">
                                <GradeChip letter={letter} label={letter} />
                                <span>{t(`modelTable.rubric.${key}`, band(values))}</span>
                            </li>
                        ))}
                    </ul>
                    <p className="font-semibold">{t("modelTable.speed")}</p>
                    <p className="mb-2 text-ink-3">{t(`settings.models.legend.speedNote.${tier}`)}</p>
                    <ul className="mb-3 grid grid-cols-[auto_1fr] items-center gap-x-3 gap-y-1">
                        {SPEED_BANDS.map(([level, key, values]) => (
                            <li key={level} className="contents">
                                <SpeedBars level={level} />
                                <span>{t(`modelTable.rubric.${key}`, band(values))}</span>
                            </li>
                        ))}
                    </ul>
                    <p className="border-t border-line/40 pt-2 text-ink-3">{t("settings.models.legend.marks")}</p>
                </div>
            )}
        </span>
    );
}
