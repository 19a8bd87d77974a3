import { Toaster } from "sonner";
import { AppLanguageSelector } from "./components/AppLanguageSelector";
import { ThemeSelector } from "./components/ThemeSelector";

export function App() {
    return (
        <div className="min-h-screen bg-background text-text">
            <main className="mx-auto flex max-w-xl flex-col gap-3 p-lead">
                <AppLanguageSelector />
                <ThemeSelector />
            </main>
            <Toaster position="bottom-right" duration={4000} visibleToasts={3} />
        </div>
    );
}
