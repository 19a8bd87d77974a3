// Translation set-up shared by both pages: every locale registered, English first and as fallback,
// then the page follows the settings' interface language.
import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import { commands } from "../bindings";
import { osLocale } from "../core/plugins";
import { applyLanguageAttributes, buildLanguageList, resolveUiLanguage } from "./languages";

type Tree = { [key: string]: string | Tree };

const modules = import.meta.glob<Tree>("../locales/*/translation.json", { eager: true, import: "default" });

export const resources: Record<string, { translation: Tree }> = Object.fromEntries(
    Object.entries(modules).map(([path, tree]) => [path.split("/").at(-2) as string, { translation: tree }]),
);

export const LANGUAGES = buildLanguageList(Object.keys(resources));

void i18n.use(initReactI18next).init({
    resources,
    lng: "en",
    fallbackLng: "en",
    interpolation: { escapeValue: false },
    react: { transKeepBasicHtmlNodesFor: ["b", "i", "strong", "br"] },
    initAsync: false,
});

i18n.on("languageChanged", (code) => applyLanguageAttributes(code));

export async function syncLanguageFromSettings(): Promise<void> {
    try {
        const answer = await commands.getAppSettings();
        const stored = answer.status === "ok" ? answer.data.app_language : undefined;
        const code = stored ? resolveUiLanguage(stored, LANGUAGES) : resolveUiLanguage(await osLocale(), LANGUAGES);
        if (code && code !== i18n.language) await i18n.changeLanguage(code);
    } catch (fault) {
        console.warn("Failed to sync language from settings:", fault);
    }
}

export function startLanguage(): void {
    void syncLanguageFromSettings();
}

export default i18n;
