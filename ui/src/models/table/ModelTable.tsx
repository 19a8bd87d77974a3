// The searchable, sectioned list of speech models. The page decides the sections, what a row does and
// what sits in the actions column; the table lays them out and handles search and keyboard use.
import { Languages, Radio, Search } from "lucide-react";
import {
    createContext,
    useCallback,
    useContext,
    useEffect,
    useLayoutEffect,
    useRef,
    useState,
    type Dispatch,
    type KeyboardEvent as ReactKeyboardEvent,
    type ReactNode,
    type SetStateAction,
} from "react";
import { useTranslation } from "react-i18next";
import { useSettingsStore } from "../../stores/settingsStore";
import { formatModelSize as formatSize } from "../format";
import type { ModelGrading } from "../lineup";
import type { ModelFilters } from "./filters";
import { ColumnHeader, MetricsCell, ProgressRing } from "./metrics";
import { ScrollThumb, useListScrollbar } from "./Scrollbar";
import type { ModelRowEntry } from "./rowEntry";
import { Tooltip } from "./Tooltip";

export type TableSection = {
    key: string;
    label: ReactNode;
    rows: ModelRowEntry[];
    note?: ReactNode;
    after?: ReactNode;
};

type TableContext = {
    grading: ModelGrading;
    hasActions: boolean;
    highlighted: string | null;
};

const Context = createContext<TableContext | null>(null);

export const TAGS = [
    { tag: "preview", flag: "streaming", Icon: Radio },
    { tag: "translate", flag: "translate", Icon: Languages },
] as const;

type TableProps = {
    grading: ModelGrading;
    filters: ModelFilters;
    setFilters: Dispatch<SetStateAction<ModelFilters>>;
    sections: TableSection[];
    renderRow: (entry: ModelRowEntry) => ReactNode;
    actionsHead?: ReactNode;
    footer?: ReactNode;
    onEscape?: () => void;
    focusOnMount?: boolean;
    thinEdge?: boolean;
};

const isTextField = (element: Element | null) =>
    element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement;

export function ModelTable(props: TableProps) {
    const { grading, filters, setFilters, sections, renderRow, actionsHead, footer, onEscape } = props;
    const { t } = useTranslation();
    const [highlighted, setHighlighted] = useState<string | null>(null);
    const [currentSection, setCurrentSection] = useState<string | undefined>(sections[0]?.key);
    const [scrolled, setScrolled] = useState(false);
    const [moreBelow, setMoreBelow] = useState(false);
    const search = useRef<HTMLInputElement | null>(null);
    const list = useRef<HTMLDivElement | null>(null);
    const header = useRef<HTMLDivElement | null>(null);
    const scrollbar = useListScrollbar(list);
    const queryRef = useRef(filters.query);
    queryRef.current = filters.query;

    const empty = sections.every((s) => s.rows.length === 0);
    const trimmed = filters.query.trim();

    const rows = () => [...(list.current?.querySelectorAll<HTMLElement>("[data-row-id]") ?? [])];

    const restart = () => {
        setHighlighted(null);
        list.current?.scrollTo({ top: 0 });
    };

    const updateScrollState = useCallback(() => {
        const el = list.current;
        if (!el) return;
        setScrolled(el.scrollTop > 0);
        setMoreBelow(el.scrollTop + el.clientHeight < el.scrollHeight - 1);
        const bottom = header.current?.getBoundingClientRect().bottom ?? el.getBoundingClientRect().top;
        let current: string | undefined = sections[0]?.key;
        for (const label of el.querySelectorAll<HTMLElement>("[data-section-label]")) {
            const box = label.getBoundingClientRect();
            if (box.top + box.height / 2 < bottom) current = label.dataset.sectionLabel;
        }
        setCurrentSection(current);
    }, [sections]);

    // Escape and type-to-search, for the whole window while the table is shown.
    useEffect(() => {
        const onKey = (event: KeyboardEvent) => {
            if (event.key === "Escape") {
                if (queryRef.current !== "") {
                    event.preventDefault();
                    setFilters((f) => ({ ...f, query: "" }));
                } else if (onEscape) {
                    event.preventDefault();
                    onEscape();
                }
                return;
            }
            const printable = event.key.length === 1 && event.key !== " " && !event.metaKey && !event.ctrlKey && !event.altKey;
            if (printable && !isTextField(document.activeElement)) search.current?.focus();
        };
        window.addEventListener("keydown", onKey, true);
        return () => window.removeEventListener("keydown", onKey, true);
    }, [onEscape, setFilters]);

    // First display: focus the search, and bring the selected row into view (downwards only).
    useLayoutEffect(() => {
        if (props.focusOnMount && search.current) {
            const input = search.current;
            input.focus();
            input.setSelectionRange(input.value.length, input.value.length);
        }
        let attempts = 0;
        let frame = 0;
        const reveal = () => {
            const el = list.current;
            if (!el) return;
            if (el.clientHeight === 0 && attempts++ < 10) {
                frame = requestAnimationFrame(reveal);
                return;
            }
            const selected = el.querySelector<HTMLElement>('[role="radio"][aria-checked="true"]');
            if (selected) {
                const overflow = selected.offsetTop + selected.offsetHeight + 12 - (el.scrollTop + el.clientHeight);
                if (overflow > 0) el.scrollTop += overflow;
            }
            updateScrollState();
        };
        reveal();
        return () => cancelAnimationFrame(frame);
        // Only on first display.
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);

    useEffect(() => {
        updateScrollState();
        scrollbar.measure();
    }, [sections, updateScrollState, scrollbar.measure]);

    const moveHighlight = (step: 1 | -1) => {
        const all = rows();
        if (all.length === 0) return;
        const start = highlighted ?? all.find((r) => r.getAttribute("aria-checked") === "true")?.dataset.rowId ?? null;
        const index = start === null ? -1 : all.findIndex((r) => r.dataset.rowId === start);
        const next =
            index === -1 ? (step === 1 ? 0 : all.length - 1) : Math.min(all.length - 1, Math.max(0, index + step));
        const target = all[next] as HTMLElement;
        setHighlighted(target.dataset.rowId ?? null);
        target.scrollIntoView?.({ block: "nearest" });
    };

    const onSearchKey = (event: ReactKeyboardEvent<HTMLInputElement>) => {
        if (event.key === "ArrowDown" || event.key === "ArrowUp") {
            event.preventDefault();
            moveHighlight(event.key === "ArrowDown" ? 1 : -1);
        } else if (event.key === "Enter" && highlighted) {
            event.preventDefault();
            rows()
                .find((r) => r.dataset.rowId === highlighted)
                ?.click();
        }
    };

    const sectionLabel = sections.find((s) => s.key === currentSection)?.label ?? sections[0]?.label;
    const languages = grading.langs;

    return (
        <Context.Provider value={{ grading, hasActions: actionsHead !== undefined, highlighted }}>
            <div
                className={`flex min-h-0 flex-1 flex-col overflow-hidden rounded-card ${
                    props.thinEdge ? "border border-line/40" : "border border-line"
                }`}
            >
                <div className="flex items-center gap-2 border-b border-line/40 px-3 py-2">
                    <Search size={14} aria-hidden className="text-ink-3" />
                    <input
                        ref={search}
                        type="search"
                        value={filters.query}
                        placeholder={t("modelTable.search")}
                        aria-label={t("modelTable.search")}
                        onChange={(e) => {
                            setFilters((f) => ({ ...f, query: e.target.value }));
                            restart();
                        }}
                        onKeyDown={onSearchKey}
                        className="min-w-0 flex-1 bg-transparent text-small outline-none"
                    />
                    <span aria-hidden className="h-5 w-px bg-line/40" />
                    {TAGS.map(({ tag, Icon }) => (
                        <Tooltip key={tag} text={t(`modelTable.tags.${tag}Title`)}>
                            <button
                                type="button"
                                aria-pressed={filters[tag]}
                                onClick={() => {
                                    setFilters((f) => ({ ...f, [tag]: !f[tag] }));
                                    restart();
                                }}
                                className={`flex items-center gap-1 rounded-chip px-2 py-1 text-label ${
                                    filters[tag] ? "bg-background-ui text-white" : "hover:bg-wash/20"
                                }`}
                            >
                                <Icon size={13} aria-hidden />
                                {t(`modelTable.tags.${tag}`)}
                            </button>
                        </Tooltip>
                    ))}
                </div>
                {!empty && (
                    <div
                        ref={header}
                        data-testid="model-table-header"
                        className={`grid items-center gap-3 px-3 py-1.5 text-tag font-semibold text-ink-3 ${
                            scrolled ? "shadow-sm" : ""
                        }`}
                        style={{ gridTemplateColumns: actionsHead !== undefined ? "1fr auto 32px" : "1fr auto" }}
                    >
                        <span className="truncate uppercase">{sectionLabel}</span>
                        <ColumnHeader languages={languages} />
                        {actionsHead !== undefined && <span className="flex justify-end">{actionsHead}</span>}
                    </div>
                )}
                <div
                    className="relative flex min-h-0 flex-1 flex-col"
                    onPointerEnter={() => scrollbar.setHovered(true)}
                    onPointerLeave={() => scrollbar.setHovered(false)}
                >
                <div
                    ref={list}
                    role="radiogroup"
                    aria-label={t("modelTable.allLabel")}
                    onScroll={() => {
                        updateScrollState();
                        scrollbar.onScroll();
                    }}
                    onPointerMove={() => highlighted && setHighlighted(null)}
                    className="model-table-list relative min-h-0 flex-1 overflow-y-auto px-1 pb-2"
                    style={
                        moreBelow
                            ? { maskImage: "linear-gradient(to bottom, black calc(100% - 40px), transparent)" }
                            : undefined
                    }
                >
                    {empty ? (
                        <p className="px-3 py-8 text-center text-small text-ink-3">
                            {trimmed !== "" ? t("modelTable.noMatch", { query: trimmed }) : t("modelTable.noFilterMatch")}
                        </p>
                    ) : (
                        sections.map((section, index) => (
                            <div key={section.key}>
                                {index > 0 && (
                                    <div
                                        data-section-label={section.key}
                                        className="px-3 pb-1 pt-3 text-tag font-semibold uppercase text-ink-3"
                                    >
                                        {section.label}
                                    </div>
                                )}
                                {section.note && <p className="px-5 pb-1 text-label text-ink-3">{section.note}</p>}
                                {section.rows.map((entry) => renderRow(entry))}
                                {section.after}
                            </div>
                        ))
                    )}
                    {!empty && footer && <div className="mt-2 border-t border-line/40 px-3 pt-2 text-label text-ink-3">{footer}</div>}
                </div>
                <ScrollThumb list={list} geometry={scrollbar.geometry} visible={scrollbar.visible} />
                </div>
            </div>
        </Context.Provider>
    );
}

export type RowDownload = { state: "downloading" | "checking"; percent: number } | null;

type RowProps = {
    entry: ModelRowEntry;
    selected?: boolean;
    mark?: ReactNode;
    download?: RowDownload;
    line?: ReactNode;
    slot?: ReactNode;
    tail?: ReactNode;
    onActivate?: () => void;
    onKeyDown?: (event: ReactKeyboardEvent<HTMLDivElement>) => void;
    hint?: string;
    inert?: boolean;
    onDisk?: boolean;
};

export function ModelRow(props: RowProps) {
    const context = useContext(Context);
    if (!context) throw new Error("A model row must be inside a ModelTable");
    const { t } = useTranslation();
    const debugMode = useSettingsStore((s) => s.settings?.debug_mode ?? false);
    const { entry, selected = false, download = null, tail, inert = false, onDisk = false } = props;
    const { grading } = context;
    const role = tail ? null : grading.roleOf(entry.model);
    const lacksLanguage = grading.missing(entry.model).length > 0 && entry.model !== undefined;
    const dimmed = lacksLanguage && !tail && !onDisk;

    let line: ReactNode = props.line;
    if (line === undefined || line === null) {
        if (download)
            line =
                download.state === "checking"
                    ? t("onboarding.download.checking")
                    : t("modelTable.downloadingLine", {
                          percent: Math.round(download.percent),
                          total: formatSize(entry.sizeMb),
                      });
        else if (entry.kind === "custom") line = t("modelTable.customLine");
        else if (entry.kind === "legacy") line = t("modelTable.legacyLine");
        else line = entry.description;
    }

    const activate = () => props.onActivate?.();
    const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
        props.onKeyDown?.(event);
        if (event.defaultPrevented || event.target !== event.currentTarget) return;
        if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            activate();
        }
    };

    const roleKeys = { pick: "recommended", faster: "faster", accurate: "accurate" } as const;

    return (
        <div
            role="radio"
            aria-checked={selected}
            aria-disabled={inert || undefined}
            tabIndex={0}
            data-row-id={entry.id}
            title={props.hint}
            onClick={activate}
            onKeyDown={onKeyDown}
            className={`grid min-h-[50px] items-center gap-3 rounded-control px-2 py-1.5 outline-none focus-visible:ring-2 focus-visible:ring-background-ui ${
                tail ? "bg-wash/15" : ""
            } ${selected ? "cursor-default bg-line/30" : inert ? "cursor-default" : "cursor-pointer hover:bg-wash/10"} ${
                context.highlighted === entry.id ? "bg-wash/15" : ""
            }`}
            style={{
                gridTemplateColumns: tail ? "20px 1fr auto" : context.hasActions ? "20px 1fr auto 32px" : "20px 1fr auto",
            }}
        >
            <span className={`flex items-center justify-center ${inert ? "opacity-40" : ""}`}>
                {download ? (
                    <ProgressRing value={download.state === "checking" ? 1 : download.percent / 100} pulsing={download.state === "checking"} />
                ) : (
                    props.mark
                )}
            </span>
            <span className="min-w-0">
                {/* A long name wraps its chips onto the next line rather than being cut short by them. */}
                <span className="flex flex-wrap items-center gap-x-1.5">
                    <span className={`break-words text-name font-medium ${dimmed ? "opacity-60" : ""}`}>{entry.name}</span>
                    {role && (
                        <span className="rounded-chip bg-background-ui/15 px-1.5 text-tag font-semibold text-background-ui">
                            {t(`modelTable.roles.${roleKeys[role]}`)}
                        </span>
                    )}
                    {entry.kind === "custom" && (
                        <span className="rounded-chip border border-line px-1.5 text-tag">{t("modelSelector.custom")}</span>
                    )}
                    {entry.kind === "legacy" && (
                        <span className="rounded-chip border border-line px-1.5 text-tag">
                            {t("onboarding.migration.oldFormat")}
                        </span>
                    )}
                    {TAGS.filter(({ flag }) => entry[flag]).map(({ tag, Icon }) => (
                        <Tooltip key={tag} title={t(`modelTable.tags.${tag}`)} text={t(`modelTable.tags.${tag}Title`)}>
                            <span className="inline-flex text-ink-3" aria-label={t(`modelTable.tags.${tag}`)}>
                                <Icon size={13} aria-hidden />
                            </span>
                        </Tooltip>
                    ))}
                    {debugMode && entry.quant && <span className="text-tag text-ink-3">{entry.quant}</span>}
                </span>
                <span
                    className={`block truncate text-label text-ink-3 ${dimmed ? "opacity-60" : ""}`}
                    title={typeof line === "string" ? line : undefined}
                >
                    {line}
                </span>
            </span>
            {tail ?? <MetricsCell grading={grading} model={entry.model} streaming={entry.streaming} sizeMb={entry.sizeMb} />}
            {!tail && context.hasActions && <span className="flex justify-end">{props.slot}</span>}
        </div>
    );
}

