// Files dragged onto the settings are transcribed into the history.
import { Mic } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { listenToOwnWindow } from "../core/plugins";
import { transcribeFiles } from "../history/transcribeFiles";

type FileDragEvent = { type?: "enter" | "over" | "drop" | "leave"; paths?: string[] };

// The page accepts a file drag, so that releasing it over the window is a drop the window reports,
// and keeps the web view from opening the file itself.
const acceptFiles = (event: DragEvent) => {
    if (!event.dataTransfer?.types.includes("Files")) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
};
const keepFile = (event: DragEvent) => event.preventDefault();

export function FileDropZone({ onDropped }: { onDropped: () => void }) {
    const { t } = useTranslation();
    const [visible, setVisible] = useState(false);

    useEffect(() => {
        document.addEventListener("dragenter", acceptFiles);
        document.addEventListener("dragover", acceptFiles);
        document.addEventListener("drop", keepFile);
        // The window reports the drag: its paths as it enters, and only a real drop queues them.
        const registration = listenToOwnWindow<FileDragEvent>("main", "sonvera://drag-drop", ({ payload }) => {
            const paths = payload?.paths ?? [];
            switch (payload?.type) {
                case "enter":
                    setVisible(paths.length > 0);
                    return;
                case "leave":
                    setVisible(false);
                    return;
                case "drop":
                    setVisible(false);
                    if (paths.length === 0) return;
                    void transcribeFiles(paths).then((queued) => queued > 0 && onDropped());
                    return;
                default:
                    return;
            }
        });
        return () => {
            document.removeEventListener("dragenter", acceptFiles);
            document.removeEventListener("dragover", acceptFiles);
            document.removeEventListener("drop", keepFile);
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
