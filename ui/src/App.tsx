import { useTranslation } from "react-i18next";
import { Toaster } from "sonner";
import { AppLanguageSelector } from "./components/AppLanguageSelector";
import { ThemeSelector } from "./components/ThemeSelector";
import { textDirection } from "./i18n/languages";

export function App() {
    const { i18n } = useTranslation();
    return (
        <div dir={textDirection(i18n.language)} className="min-h-screen bg-background text-text">
            <main className="mx-auto flex max-w-xl flex-col gap-3 p-lead">
                <AppLanguageSelector />
                <ThemeSelector />
            </main>
            <Toaster position="bottom-right" duration={4000} visibleToasts={3} />
        </div>
    );
}
