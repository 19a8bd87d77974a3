// Files dragged onto the settings are transcribed into the history.
import { Mic } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { listenToOwnWindow } from "../core/plugins";
import { transcribeFiles } from "../history/transcribeFiles";

const carriesFiles = (event: DragEvent) => event.dataTransfer?.types.includes("Files") ?? false;

export function FileDropZone({ onDropped }: { onDropped: () => void }) {
    const { t } = useTranslation();
    const [visible, setVisible] = useState(false);

    useEffect(() => {
        // The page sees the drag come and go; the window hands over the dropped paths.
        const enter = (event: DragEvent) => setVisible(carriesFiles(event));
        const leave = (event: DragEvent) => {
            if (event.relatedTarget === null) setVisible(false);
        };
        const drop = () => setVisible(false);
        document.addEventListener("dragenter", enter);
        document.addEventListener("dragleave", leave);
        document.addEventListener("drop", drop);
        const registration = listenToOwnWindow<{ paths?: string[] }>("main", "sonvera://drag-drop", ({ payload }) => {
            setVisible(false);
            const paths = payload?.paths ?? [];
            if (paths.length === 0) return;
            void transcribeFiles(paths).then((queued) => queued > 0 && onDropped());
        });
        return () => {
            document.removeEventListener("dragenter", enter);
            document.removeEventListener("dragleave", leave);
            document.removeEventListener("drop", drop);
            void registration.then((unlisten) => unlisten()).catch(() => undefined);
        };
    }, [onDropped]);

    if (!visible) return null;
    return (
        <div className="pointer-events-none fixed inset-0 z-50 bg-background/85">
            <div className="absolute inset-3 flex flex-col items-center justify-center gap-2 rounded-[0.75rem] border-2 border-dashed border-background-ui">
                <Mic size={44} aria-hidden className="text-background-ui" />
                <p className="font-semibold">{t("settings.history.dropTitle")}</p>
                <p className="text-sm text-ink-2">{t("settings.history.dropDescription")}</p>
            </div>
        </div>
    );
}
