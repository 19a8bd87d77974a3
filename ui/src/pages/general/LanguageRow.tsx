// The recognition language of the current model, with Auto when the model or the detector allows it.
import { ChevronDown } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, type LanguageStatus } from "../../bindings";
import { InfoButton } from "../../components/settings/InfoButton";
import { ResetButton } from "../../components/settings/ResetButton";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { useMenuFit } from "../../components/menuFit";
import { listen } from "../../core/ipc";
import { formatLanguageList, languageDisplayName } from "../../languages/spokenLanguages";
import { Tooltip } from "../../models/table/Tooltip";
import { useLanguageDetectorDownload } from "../../stores/languageDetectorDownload";
import { useSettings } from "../../stores/useSettings";
import { DetectorDownloadBadge } from "./DetectorDownloadBadge";
import { autoNote, effectiveLanguage, languageCandidates, languageOptions } from "./languageChoice";

// The core's status of the row's model, asked again on every change that can alter it.
function useLanguageStatus(modelId: string, selected: string | undefined, spoken: string[], detection: string | undefined) {
    const [status, setStatus] = useState<LanguageStatus | null>(null);
    const latest = useRef(0);
    const [completed, setCompleted] = useState(0);
    const spokenKey = spoken.join(",");

    useEffect(() => {
        const pending = listen("model-download-complete", () => setCompleted((n) => n + 1));
        return () => void pending.then((unlisten) => unlisten()).catch(() => undefined);
    }, []);

    useEffect(() => {
        const request = ++latest.current;
        commands
            .getLanguageStatus(modelId)
            .then((answer) => {
                if (request === latest.current) setStatus(answer);
            })
            .catch((fault) => console.error("Failed to get language status:", fault));
    }, [modelId, selected, spokenKey, detection, completed]);

    return status;
}

type Props = { modelId: string; supportedLanguages: string[]; grouped?: boolean };

export function LanguageRow({ modelId, supportedLanguages, grouped }: Props) {
    const { t, i18n } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const spoken = useMemo(() => settings?.spoken_languages ?? [], [settings?.spoken_languages]);
    const status = useLanguageStatus(modelId, settings?.selected_language, spoken, settings?.language_detection);
    const detector = useLanguageDetectorDownload();
    const [open, setOpen] = useState(false);
    const [query, setQuery] = useState("");
    const root = useRef<HTMLDivElement | null>(null);
    const menu = useRef<HTMLDivElement | null>(null);
    useMenuFit(menu, open);
    const search = useRef<HTMLInputElement | null>(null);
    const busy = isUpdating("selected_language");
    const uiLanguage = i18n.language;
    const nameOf = (code: string) => languageDisplayName(code, uiLanguage);

    const effective = effectiveLanguage(status, settings?.selected_language);
    const note = autoNote(status, t, (codes) => formatLanguageList(codes, uiLanguage));
    const autoWord = t("settings.general.language.auto");
    const candidates = useMemo(() => languageCandidates(supportedLanguages, spoken), [supportedLanguages, spoken]);
    const options = languageOptions(query, candidates, uiLanguage, autoWord, note, nameOf);

    const close = () => {
        setOpen(false);
        setQuery("");
    };
    useEffect(() => {
        if (!open) return;
        search.current?.focus();
        const onPress = (event: MouseEvent) => {
            if (!root.current?.contains(event.target as Node)) close();
        };
        document.addEventListener("mousedown", onPress);
        return () => document.removeEventListener("mousedown", onPress);
    }, [open]);

    const pick = (value: string) => {
        void updateSetting("selected_language", value);
        close();
    };
    const title = t("settings.general.language.title");

    const autoEntry = (label: string) => {
        if (status?.kind === "detector_missing") {
            if (detector.downloading)
                return (
                    <div key="auto" className="flex items-center justify-between px-2 py-1 text-sm">
                        {label}
                        <DetectorDownloadBadge downloading percent={detector.percent} onCancel={() => void detector.cancel()} />
                    </div>
                );
            return (
                <Tooltip key="auto" title={t("settings.general.language.autoNeedsDownload")} text={note ?? undefined}>
                    <button
                        type="button"
                        role="option"
                        aria-selected={false}
                        onClick={() => void detector.download()}
                        className="flex w-full items-center justify-between px-2 py-1 text-start text-sm hover:bg-logo-primary/10"
                    >
                        {label}
                        <DetectorDownloadBadge downloading={false} percent={0} />
                    </button>
                </Tooltip>
            );
        }
        return (
            <div key="auto" role="option" aria-disabled aria-selected={false} className="flex items-center gap-2 px-2 py-1 text-sm">
                <span className="opacity-50">{label}</span>
                <InfoButton title={t("settings.general.language.autoDisabled")} text={note ?? ""} />
            </div>
        );
    };

    return (
        <SettingsRow title={title} description={t("settings.general.language.description")} grouped={grouped}>
            <div ref={root} className="relative min-w-[200px]">
                <button
                    type="button"
                    aria-label={title}
                    aria-haspopup="listbox"
                    aria-expanded={open}
                    disabled={busy}
                    onClick={() => (open ? close() : setOpen(true))}
                    className="flex w-full items-center justify-between gap-2 rounded-md border border-line-strong bg-wash px-2 py-1 text-start text-sm font-semibold hover:border-logo-primary disabled:cursor-not-allowed disabled:opacity-50"
                >
                    <span className="truncate">{effective === "auto" ? autoWord : nameOf(effective)}</span>
                    <ChevronDown aria-hidden className={`size-4 shrink-0 transition-transform duration-200 ${open ? "rotate-180" : ""}`} />
                </button>
                {busy && (
                    <span
                        role="status"
                        className="absolute inset-0 m-auto size-4 animate-spin rounded-full border-2 border-logo-primary border-t-transparent"
                    />
                )}
                {open && (
                    <div
                        ref={menu}
                        className="absolute inset-x-0 top-full z-50 mt-1 rounded-md border border-line-strong bg-background shadow-lg"
                    >
                        <input
                            ref={search}
                            value={query}
                            onChange={(e) => setQuery(e.target.value)}
                            placeholder={t("settings.general.language.search")}
                            aria-label={t("settings.general.language.search")}
                            onKeyDown={(e) => {
                                if (e.key === "Enter") {
                                    e.preventDefault();
                                    const first = options.find((o) => !o.disabled);
                                    if (first) pick(first.value);
                                } else if (e.key === "Escape") {
                                    e.preventDefault();
                                    close();
                                }
                            }}
                            className="w-full border-b border-line bg-transparent px-2 py-1 text-sm outline-none"
                        />
                        <div role="listbox" aria-label={title} className="max-h-48 overflow-y-auto">
                            {options.length === 0 && (
                                <div className="px-2 py-1 text-sm text-ink-3">{t("settings.general.language.noLanguages")}</div>
                            )}
                            {options.map((option) =>
                                option.disabled ? (
                                    autoEntry(option.label)
                                ) : (
                                    <button
                                        key={option.value}
                                        type="button"
                                        role="option"
                                        aria-selected={option.value === effective}
                                        onClick={() => pick(option.value)}
                                        className={`block w-full px-2 py-1 text-start text-sm hover:bg-logo-primary/10 ${
                                            option.value === effective ? "bg-logo-primary/20 font-semibold" : ""
                                        }`}
                                    >
                                        {option.label}
                                    </button>
                                ),
                            )}
                        </div>
                    </div>
                )}
            </div>
            <ResetButton ariaLabel={t("common.reset")} onClick={() => void updateSetting("selected_language", "auto")} />
        </SettingsRow>
    );
}
