// The rows that show where the application keeps its data and its logs.
import { useTranslation } from "react-i18next";
import { commands, type Result } from "../../bindings";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { useFolderPath } from "./folderPath";
import { PathDisplay } from "./PathDisplay";

const openWith = (open: () => Promise<Result<null, string>>, logText: string) => () => {
    // An error answer needs nothing more: the core has already said why the folder did not open.
    open().catch((fault: unknown) => console.error(logText, fault));
};

const loadAppDir = () => commands.getAppDirPath();
const loadLogDir = () => commands.getLogDirPath();

function ErrorBox({ error, small = false }: { error: string; small?: boolean }) {
    const { t } = useTranslation();
    return (
        <div className={`rounded-lg bg-error-wash/15 text-error ${small ? "p-2 text-xs" : "p-4 text-sm"}`}>
            {t("errors.loadDirectory", { error })}
        </div>
    );
}

export function AppDataDirectoryRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { path, loading, error } = useFolderPath(loadAppDir, "Failed to load app directory");
    if (loading)
        return (
            <div data-testid="app-dir-loading" className="flex animate-pulse flex-col gap-2 px-4 py-2">
                <div className="h-4 w-1/3 rounded bg-line" />
                <div className="h-8 rounded bg-wash" />
            </div>
        );
    if (error) return <ErrorBox error={error} />;
    return (
        <SettingsRow
            title={t("settings.about.appDataDirectory.title")}
            description={t("settings.about.appDataDirectory.description")}
            layout="stacked"
            grouped={grouped}
        >
            <PathDisplay path={path} onOpen={openWith(() => commands.openAppDataDir(), "Failed to open app data directory:")} />
        </SettingsRow>
    );
}

export function LogDirectoryRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { path, loading, error } = useFolderPath(loadLogDir, "Failed to load log directory");
    return (
        <SettingsRow
            title={t("settings.debug.logDirectory.title")}
            description={t("settings.debug.logDirectory.description")}
            layout="stacked"
            grouped={grouped}
        >
            {loading ? (
                <div className="h-8 animate-pulse rounded bg-wash" />
            ) : error ? (
                <ErrorBox error={error} small />
            ) : (
                <PathDisplay path={path} onOpen={openWith(() => commands.openLogDir(), "Failed to open log directory:")} />
            )}
        </SettingsRow>
    );
}
