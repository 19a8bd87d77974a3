// The welcome step's interface language menu: a button in the top bar that opens a list box of every
// interface language by its native name.
import { Check } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Trans, useTranslation } from "react-i18next";
import { LANGUAGES } from "../i18n";
import { cjkFontClass } from "../i18n/languages";
import { useMenuFit } from "../components/menuFit";

type Props = { onChoose: (code: string) => void };

export function AppLanguageMenu({ onChoose }: Props) {
    const { t, i18n } = useTranslation();
    const [open, setOpen] = useState(false);
    const current = LANGUAGES.find((l) => l.code === i18n.language) ?? LANGUAGES.find((l) => l.code === "en");
    const [highlight, setHighlight] = useState(0);
    const box = useRef<HTMLDivElement | null>(null);
    const list = useRef<HTMLUListElement | null>(null);
    useMenuFit(list, open, { tallest: 372 });

    useEffect(() => {
        if (!open) return;
        setHighlight(Math.max(0, LANGUAGES.findIndex((l) => l.code === current?.code)));
        list.current?.focus();
        const onPress = (event: PointerEvent) => {
            if (!box.current?.contains(event.target as Node)) setOpen(false);
        };
        document.addEventListener("pointerdown", onPress);
        return () => document.removeEventListener("pointerdown", onPress);
    }, [open, current?.code]);

    useEffect(() => {
        if (open) list.current?.children[highlight]?.scrollIntoView({ block: "nearest" });
    }, [open, highlight]);

    const choose = (code: string) => {
        setOpen(false);
        if (code !== i18n.language) onChoose(code);
    };

    function onKeyDown(event: KeyboardEvent<HTMLUListElement>) {
        const last = LANGUAGES.length - 1;
        const moves: Record<string, () => number> = {
            ArrowDown: () => Math.min(last, highlight + 1),
            ArrowUp: () => Math.max(0, highlight - 1),
            Home: () => 0,
            End: () => last,
        };
        if (moves[event.key]) {
            event.preventDefault();
            setHighlight(moves[event.key]());
        } else if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            choose(LANGUAGES[highlight].code);
        } else if (event.key === "Escape" || event.key === "Tab") {
            setOpen(false);
        } else if (event.key.length === 1) {
            const letter = event.key.toLocaleLowerCase();
            for (let step = 1; step <= LANGUAGES.length; step++) {
                const index = (highlight + step) % LANGUAGES.length;
                if (LANGUAGES[index].nativeName.toLocaleLowerCase().startsWith(letter)) {
                    setHighlight(index);
                    break;
                }
            }
        }
    }

    return (
        <div ref={box} className="relative">
            <button
                type="button"
                title={t("onboarding.welcome.appLanguage")}
                aria-haspopup="listbox"
                aria-expanded={open}
                onClick={() => setOpen((v) => !v)}
                className="cursor-pointer rounded-full border border-line px-3 py-1 text-small text-ink-2 hover:text-text"
            >
                <Trans
                    i18nKey="onboarding.welcome.menusIn"
                    values={{ language: current?.nativeName ?? "English" }}
                    components={{ b: <b className={`text-text ${cjkFontClass(current?.nativeName ?? "") ?? ""}`} /> }}
                />
            </button>
            {open && (
                <ul
                    ref={list}
                    role="listbox"
                    tabIndex={-1}
                    aria-label={t("onboarding.welcome.appLanguage")}
                    aria-activedescendant={`app-language-${LANGUAGES[highlight]?.code}`}
                    onKeyDown={onKeyDown}
                    className="absolute end-0 top-full z-20 mt-1 max-h-[372px] w-[208px] overflow-y-auto rounded-card border border-line bg-background p-1 shadow-lg outline-none"
                >
                    {LANGUAGES.map((language, index) => (
                        <li
                            key={language.code}
                            id={`app-language-${language.code}`}
                            role="option"
                            aria-selected={language.code === current?.code}
                            lang={language.code}
                            onPointerEnter={() => setHighlight(index)}
                            onClick={() => choose(language.code)}
                            className={`flex cursor-pointer items-center justify-between rounded-chip px-2 py-1 text-small ${
                                index === highlight ? "bg-wash/20" : ""
                            }`}
                        >
                            <span className={cjkFontClass(language.nativeName)}>{language.nativeName}</span>
                            {language.code === current?.code && <Check size={14} aria-hidden />}
                        </li>
                    ))}
                </ul>
            )}
        </div>
    );
}
