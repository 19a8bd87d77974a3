// The small pieces of the model table that the onboarding reuses: grade chips, speed bars, their
// tooltips, the metrics cell, the column header and the progress ring and bar.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { formatLanguageList, languageDisplayName } from "../../languages/spokenLanguages";
import type { CatalogModel } from "../catalogTypes";
import { supportsLanguage } from "../languageCodes";
import type { ModelGrading } from "../lineup";
import type { Grade, GradeLetter } from "../modelCatalog";
import { formatModelSize } from "../format";
import { speedLevel } from "./speed";
import { Tooltip } from "./Tooltip";

export type ColumnMode = "wide" | "dense" | "overall";

export function columnMode(languageCount: number): ColumnMode {
    if (languageCount <= 3) return "wide";
    if (languageCount <= 5) return "dense";
    return "overall";
}

const COLUMNS: Record<ColumnMode, { language: number; speed: number; size: number; gap: number }> = {
    wide: { language: 32, speed: 40, size: 52, gap: 6 },
    dense: { language: 26, speed: 36, size: 50, gap: 3 },
    overall: { language: 44, speed: 40, size: 52, gap: 6 },
};

export function metricsColumns(languageCount: number): string {
    const mode = columnMode(languageCount);
    const c = COLUMNS[mode];
    const languages = mode === "overall" ? 1 : languageCount;
    return [...Array<string>(languages).fill(`${c.language}px`), `${c.speed}px`, `${c.size}px`].join(" ");
}

const metricsStyle = (languageCount: number) => ({
    gridTemplateColumns: metricsColumns(languageCount),
    columnGap: COLUMNS[columnMode(languageCount)].gap,
});

const CHIP_STYLE: Record<GradeLetter, string> = {
    A: "bg-text text-background",
    B: "bg-line text-text",
    C: "border border-line-strong",
    D: "border border-dashed border-line-strong",
    F: "",
    none: "text-ink-3",
};

export function GradeChip({ letter, label, dense = false }: { letter: GradeLetter; label: string; dense?: boolean }) {
    return (
        <span
            data-grade={letter}
            className={`inline-flex h-[22px] items-center justify-center rounded-chip font-semibold tabular-nums ${
                dense ? "min-w-6 text-tag" : "min-w-[30px] text-label"
            } ${CHIP_STYLE[letter]}`}
        >
            {label}
        </span>
    );
}

export function SpeedBars({ level }: { level: number }) {
    return (
        <span className="inline-flex items-end gap-[2px]" data-level={level} aria-hidden>
            {[5, 8, 11, 14].map((height, index) => (
                <span
                    key={height}
                    className={`w-1 rounded-[1px] ${index < level ? "bg-text" : "bg-line opacity-40"}`}
                    style={{ height }}
                />
            ))}
        </span>
    );
}

function useLanguageNames() {
    const { i18n } = useTranslation();
    return {
        name: (code: string) => languageDisplayName(code, i18n.language),
        list: (codes: string[]) => formatLanguageList(codes, i18n.language),
    };
}

type AccuracyProps = { grading: ModelGrading; model: CatalogModel | undefined; languages: string[]; children: ReactNode };

export function AccuracyTooltip({ grading, model, languages, children }: AccuracyProps) {
    const { t } = useTranslation();
    const names = useLanguageNames();
    const grade = languages.length === 1 ? grading.grade(model, languages[0] as string) : grading.overall(model);
    const graded = grade.letter !== "none";
    const title =
        languages.length === 1
            ? graded
                ? t("modelTable.rubric.gradeTitle", { language: names.name(languages[0] as string), grade: grade.label })
                : t("modelTable.rubric.accuracyTitle", { language: names.name(languages[0] as string) })
            : graded
              ? t("modelTable.rubric.overallTitle", { grade: grade.label })
              : t("modelTable.rubric.overall");
    const unsupported = model ? languages.filter((code) => !supportsLanguage(model, code)) : [];
    const text =
        unsupported.length > 0
            ? t("modelTable.rubric.unsupported", { language: names.list(unsupported) })
            : !graded
              ? t("modelTable.rubric.unrated", { language: names.list(languages) })
              : t(`modelTable.rubric.meaning.${grade.letter}`);
    const body = (
        <>
            <p>{text}</p>
            {languages.length > 1 && (
                <div className="mt-1 grid grid-cols-[1fr_auto] gap-x-3">
                    {languages.map((code) => {
                        const g = grading.grade(model, code);
                        return (
                            <span key={code} className="contents">
                                <span>{names.name(code)}</span>
                                <span className="font-semibold">{g.label}</span>
                            </span>
                        );
                    })}
                </div>
            )}
        </>
    );
    return (
        <Tooltip title={title} text={body}>
            <span className="inline-flex justify-center">{children}</span>
        </Tooltip>
    );
}

export function speedTexts(t: (key: string, options?: Record<string, unknown>) => string, wait: number | undefined, streaming: boolean) {
    if (wait === undefined) return { title: t("modelTable.speed"), text: t("modelTable.rubric.untimed") };
    const level = speedLevel(wait);
    const meaning = t(`modelTable.rubric.speedMeaning.${level}`);
    return {
        title: t("modelTable.rubric.speedTitle", { speed: t(`modelTable.rubric.speedName.${level}`) }),
        text: streaming ? t("modelTable.rubric.speedPreview", { meaning }) : meaning,
    };
}

export function SpeedTooltip({
    grading,
    model,
    streaming,
    children,
}: {
    grading: ModelGrading;
    model: CatalogModel | undefined;
    streaming: boolean;
    children: ReactNode;
}) {
    const { t } = useTranslation();
    const { title, text } = speedTexts(t, grading.wait(model), streaming);
    return (
        <Tooltip title={title} text={text}>
            <span className="inline-flex justify-center">{children}</span>
        </Tooltip>
    );
}

export function speedWords(
    t: (key: string) => string,
    wait: number | undefined,
    streaming: boolean,
): string {
    if (wait === undefined) return t("modelTable.speedUntested");
    const level = speedLevel(wait);
    return t(`${streaming ? "modelTable.speedWordsPreview" : "modelTable.speedWords"}.${level}`);
}

type MetricsProps = { grading: ModelGrading; model: CatalogModel | undefined; streaming: boolean; sizeMb: number };

export function MetricsCell({ grading, model, streaming, sizeMb }: MetricsProps) {
    const languages = grading.langs;
    const mode = columnMode(languages.length);
    const chips: Array<[string, Grade, string[]]> =
        mode === "overall"
            ? [["all", grading.overall(model), languages]]
            : languages.map((code) => [code, grading.grade(model, code), [code]]);
    return (
        <div className="grid items-center" style={metricsStyle(languages.length)}>
            {chips.map(([key, grade, covered]) => (
                <AccuracyTooltip key={key} grading={grading} model={model} languages={covered}>
                    <GradeChip letter={grade.letter} label={grade.label} dense={mode === "dense"} />
                </AccuracyTooltip>
            ))}
            <SpeedTooltip grading={grading} model={model} streaming={streaming}>
                <SpeedBars level={speedLevel(grading.wait(model))} />
            </SpeedTooltip>
            <span className="whitespace-nowrap text-end text-label tabular-nums text-ink-3">
                {sizeMb > 0 ? formatModelSize(sizeMb) : "\u2014"}
            </span>
        </div>
    );
}

export function ColumnHeader({ languages }: { languages: string[] }) {
    const { t } = useTranslation();
    const names = useLanguageNames();
    const mode = columnMode(languages.length);
    return (
        <div className="grid items-center text-tag font-semibold uppercase text-ink-3" style={metricsStyle(languages.length)}>
            {mode === "overall" ? (
                <span className="text-center" title={t("modelTable.accuracy")}>
                    {t("modelTable.allLanguages")}
                </span>
            ) : (
                languages.map((code) => (
                    <span key={code} className="text-center" title={names.name(code)}>
                        {code.toUpperCase()}
                    </span>
                ))
            )}
            <span className="text-center">{t("modelTable.speed")}</span>
            <span className="text-end">{t("modelTable.size")}</span>
        </div>
    );
}

export function ProgressRing({ value, size = 18, pulsing = false }: { value: number; size?: number; pulsing?: boolean }) {
    const clamped = Math.min(1, Math.max(0, value));
    const radius = size / 2 - 2;
    const circumference = 2 * Math.PI * radius;
    return (
        <svg
            width={size}
            height={size}
            viewBox={`0 0 ${size} ${size}`}
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(clamped * 100)}
            className={pulsing ? "animate-pulse" : undefined}
        >
            <circle cx={size / 2} cy={size / 2} r={radius} fill="none" strokeWidth={2.5} className="stroke-line opacity-40" />
            <circle
                cx={size / 2}
                cy={size / 2}
                r={radius}
                fill="none"
                strokeWidth={2.5}
                strokeDasharray={circumference}
                strokeDashoffset={circumference * (1 - clamped)}
                transform={`rotate(-90 ${size / 2} ${size / 2})`}
                className="stroke-background-ui transition-[stroke-dashoffset] duration-[120ms] ease-linear"
            />
        </svg>
    );
}

export function ProgressBar({ value, busy = false }: { value: number; busy?: boolean }) {
    const percent = (Math.min(1, Math.max(0, value)) * 100).toFixed(1);
    return (
        <div className={`h-1.5 w-full overflow-hidden rounded-full bg-line/40 ${busy ? "animate-pulse" : ""}`}>
            <div
                className="h-full rounded-full bg-background-ui transition-[width] duration-[120ms] ease-linear"
                style={{ width: `${percent}%` }}
            />
        </div>
    );
}
