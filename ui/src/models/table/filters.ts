// The table's search text and tag filters, owned by the page so it can build its sections from them.
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { languageDisplayName } from "../../languages/spokenLanguages";
import type { ModelRowEntry } from "./rowEntry";

export type ModelFilters = { query: string; preview: boolean; translate: boolean };
export const NO_FILTERS: ModelFilters = { query: "", preview: false, translate: false };

export function isSearching(filters: ModelFilters): boolean {
    return filters.query.trim() !== "" || filters.preview || filters.translate;
}

export function rowMatches(
    entry: ModelRowEntry,
    filters: ModelFilters,
    uiLanguage: string,
    tagLabel: (tag: "preview" | "translate") => string,
): boolean {
    if (filters.preview && !entry.streaming) return false;
    if (filters.translate && !entry.translate) return false;
    const words = filters.query.trim().toLowerCase().split(/\s+/).filter(Boolean);
    if (words.length === 0) return true;
    const parts = [entry.name, entry.description];
    if (entry.streaming) parts.push(tagLabel("preview"));
    if (entry.translate) parts.push(tagLabel("translate"));
    for (const code of entry.languages) parts.push(languageDisplayName(code, uiLanguage), languageDisplayName(code, "en"));
    const text = parts.join(" ").toLowerCase();
    return words.every((word) => text.includes(word));
}

export function useModelFilters() {
    const { t, i18n } = useTranslation();
    const [filters, setFilters] = useState<ModelFilters>(NO_FILTERS);
    const matches = useCallback(
        (entry: ModelRowEntry) =>
            rowMatches(entry, filters, i18n.language, (tag) => t(`modelTable.tags.${tag}`)),
        [filters, i18n.language, t],
    );
    return { filters, setFilters, searching: isSearching(filters), matches };
}
