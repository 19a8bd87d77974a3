// The languages the user speaks: chips above a grid of languages to add, inside one focusable box.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { LanguageChipField, LanguageOptionGrid, useLanguagePicker } from "../../languages/LanguagePicker";
import { defaultSpokenLanguages, formatLanguageList } from "../../languages/spokenLanguages";
import { modelCatalog } from "../../models/modelCatalog";
import { useSettings } from "../../stores/useSettings";

const GRID_MAX_HEIGHT = 214;

function prefersReducedMotion() {
    return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function PreferredLanguagesRow({ grouped }: { grouped?: boolean }) {
    const { t, i18n } = useTranslation();
    const { settings, updateSetting } = useSettings();
    const languages = settings?.spoken_languages ?? [];
    const grid = useRef<HTMLDivElement | null>(null);
    const [focused, setFocused] = useState(false);
    const [overflowing, setOverflowing] = useState(false);
    const picker = useLanguagePicker({
        languages,
        keepOne: true,
        suggestion: languages.length === 0 ? defaultSpokenLanguages()[0] : undefined,
        onChange: (next) => {
            void updateSetting("spoken_languages", next);
            if (grid.current) grid.current.scrollTop = 0;
        },
    });
    const open = focused || languages.length === 0;

    useLayoutEffect(() => {
        const node = grid.current;
        if (node) setOverflowing(node.scrollHeight - node.clientHeight > 1);
    });
    useEffect(() => {
        if (!open && grid.current) grid.current.scrollTop = 0;
    }, [open]);

    const weak = languages.filter((code) => modelCatalog.isWeakLanguage(code));
    const title = t("settings.general.preferredLanguages.title");
    return (
        <SettingsRow
            title={title}
            description={t("settings.general.preferredLanguages.description")}
            grouped={grouped}
            layout="stacked"
        >
            <div
                role="group"
                aria-label={title}
                onFocus={() => setFocused(true)}
                onBlur={(event) => {
                    if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
                    setFocused(false);
                    picker.setQuery("");
                }}
                className={`flex flex-col rounded-lg border p-2 transition-colors ${open ? "gap-2" : ""} ${
                    focused ? "border-ink-3" : "border-line"
                }`}
            >
                <LanguageChipField
                    picker={{
                        ...picker,
                        onKeyDown: (event) => {
                            if (picker.onKeyDown(event)) return true;
                            if (event.key === "Escape") picker.inputRef.current?.blur();
                            return false;
                        },
                    }}
                />
                <div
                    ref={grid}
                    inert={!open}
                    aria-hidden={!open}
                    onMouseDown={(e) => {
                        if ((e.target as HTMLElement).closest("button")) e.preventDefault();
                    }}
                    style={{
                        maxHeight: open ? GRID_MAX_HEIGHT : 0,
                        transition: prefersReducedMotion() ? undefined : "max-height 300ms ease",
                        paddingBottom: open && overflowing ? 14 : 0,
                        maskImage:
                            open && overflowing ? "linear-gradient(to bottom, black calc(100% - 36px), transparent)" : undefined,
                    }}
                    className="overflow-y-auto"
                >
                    <LanguageOptionGrid
                        picker={picker}
                        highlightFirst={languages.length === 0}
                        emptyText={t("settings.general.preferredLanguages.noMatch", { query: picker.query.trim() })}
                    />
                </div>
            </div>
            {weak.length > 0 && (
                <p className="mt-1 text-xs text-warning">
                    {t("settings.general.preferredLanguages.weak", { languages: formatLanguageList(weak, i18n.language) })}
                </p>
            )}
        </SettingsRow>
    );
}
