// The spoken-language picker: chips of the chosen languages with a search input, above a grid of the
// languages that can still be added. One `useLanguagePicker` state drives both parts.
import { X } from "lucide-react";
import { useMemo, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { cjkFontClass } from "../i18n/languages";
import { normalizeLanguageCode } from "../models/languageCodes";
import {
    formatLanguageList,
    languageDisplayName,
    languageEntry,
    searchLanguages,
    type LanguageEntry,
} from "./spokenLanguages";

export type LanguagePickerInput = {
    languages: string[];
    onChange: (languages: string[]) => void;
    keepOne?: boolean;
    suggestion?: string;
};

export type LanguagePicker = {
    languages: string[];
    query: string;
    setQuery: (query: string) => void;
    inputRef: RefObject<HTMLInputElement | null>;
    matches: LanguageEntry[];
    available: LanguageEntry[];
    removable: boolean;
    toggle: (code: string) => void;
    onKeyDown: (event: KeyboardEvent<HTMLInputElement>) => boolean;
    nameOf: (code: string) => string;
};

export function useLanguagePicker({ languages, onChange, keepOne = false, suggestion }: LanguagePickerInput): LanguagePicker {
    const { i18n } = useTranslation();
    const [query, setQuery] = useState("");
    const inputRef = useRef<HTMLInputElement | null>(null);
    const uiLanguage = i18n.language;

    const matches = useMemo(() => {
        const found = searchLanguages(query, uiLanguage);
        if (!suggestion || query !== "") return found;
        const code = normalizeLanguageCode(suggestion);
        const suggested = found.find((e) => e.code === code);
        return suggested ? [suggested, ...found.filter((e) => e !== suggested)] : found;
    }, [query, uiLanguage, suggestion]);
    const chosen = new Set(languages.map(normalizeLanguageCode));
    const available = matches.filter((e) => !chosen.has(e.code));
    const removable = !(keepOne && languages.length === 1);

    const toggle = (code: string) => {
        const normalised = normalizeLanguageCode(code);
        const next = chosen.has(normalised)
            ? languages.filter((c) => normalizeLanguageCode(c) !== normalised)
            : [...languages, code];
        if (next.length === 0 && keepOne) return;
        onChange(next);
        setQuery("");
        inputRef.current?.focus({ preventScroll: true });
    };

    const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
        if (event.nativeEvent.isComposing) return false;
        if (event.key === "Enter" && query !== "") {
            event.preventDefault();
            const first = available[0];
            if (first) toggle(first.code);
            return true;
        }
        if (event.key === "Backspace" && query === "" && removable && languages.length > 0) {
            event.preventDefault();
            toggle(languages[languages.length - 1] as string);
            return true;
        }
        if (event.key === "Escape" && query !== "") {
            setQuery("");
            return true;
        }
        return false;
    };

    return {
        languages,
        query,
        setQuery,
        inputRef,
        matches,
        available,
        removable,
        toggle,
        onKeyDown,
        nameOf: (code) => languageDisplayName(code, uiLanguage),
    };
}

function NativeName({ entry }: { entry: LanguageEntry }) {
    return (
        <span lang={entry.code} className={cjkFontClass(entry.native)}>
            {entry.native}
        </span>
    );
}

export function LanguageChipField({ picker }: { picker: LanguagePicker }) {
    const { t } = useTranslation();
    return (
        <div
            className="flex min-h-10 flex-wrap items-center gap-1.5 rounded-control border border-line-strong bg-background px-2 py-1.5"
            onClick={() => picker.inputRef.current?.focus()}
        >
            {picker.languages.map((code) => {
                const entry = languageEntry(code);
                if (!picker.removable)
                    return (
                        <span key={code} className="rounded-chip bg-wash/20 px-2 py-0.5 text-small">
                            <NativeName entry={entry} />
                        </span>
                    );
                return (
                    <button
                        key={code}
                        type="button"
                        aria-label={t("languagePicker.remove", { language: picker.nameOf(entry.code) })}
                        className="flex items-center gap-1 rounded-chip bg-wash/20 px-2 py-0.5 text-small hover:bg-wash/40"
                        onMouseDown={(e) => e.preventDefault()}
                        onClick={(e) => {
                            e.stopPropagation();
                            picker.toggle(code);
                        }}
                    >
                        <NativeName entry={entry} />
                        <X size={12} aria-hidden />
                    </button>
                );
            })}
            <input
                ref={picker.inputRef}
                value={picker.query}
                onChange={(e) => picker.setQuery(e.target.value)}
                onKeyDown={(e) => void picker.onKeyDown(e)}
                aria-label={t("languagePicker.search")}
                placeholder={picker.languages.length > 0 ? t("languagePicker.addAnother") : t("languagePicker.search")}
                autoComplete="off"
                spellCheck={false}
                className="min-w-24 flex-1 bg-transparent px-1 text-small outline-none"
            />
        </div>
    );
}

type GridProps = { picker: LanguagePicker; emptyText: ReactNode; highlightFirst?: boolean };

export function LanguageOptionGrid({ picker, emptyText, highlightFirst = false }: GridProps) {
    const { t, i18n } = useTranslation();
    if (picker.available.length === 0) {
        if (picker.matches.length > 0) {
            const codes = picker.matches.map((e) => e.code);
            return (
                <p className="text-small text-ink-3">
                    {t("languagePicker.alreadyAdded", {
                        count: codes.length,
                        languages: formatLanguageList(codes, i18n.language),
                    })}
                </p>
            );
        }
        return <p className="text-small text-ink-3">{emptyText}</p>;
    }
    const strongFirst = picker.query !== "" || highlightFirst;
    return (
        <div className="grid grid-cols-[repeat(auto-fill,minmax(9rem,1fr))] gap-2">
            {picker.available.map((entry, index) => {
                const name = picker.nameOf(entry.code);
                return (
                    <button
                        key={entry.code}
                        type="button"
                        onClick={() => picker.toggle(entry.code)}
                        className={`flex flex-col items-start rounded-control border px-3 py-2 text-start hover:bg-wash/10 ${
                            index === 0 && strongFirst ? "border-background-ui" : "border-line"
                        }`}
                    >
                        <strong className="text-small">
                            <NativeName entry={entry} />
                        </strong>
                        <span className="min-h-4 text-label text-ink-3">{name !== entry.native ? name : ""}</span>
                    </button>
                );
            })}
        </div>
    );
}
