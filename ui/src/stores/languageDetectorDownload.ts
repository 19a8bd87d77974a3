// The language detector's download as the general and advanced pages show it. The detector is not in
// the model list; its progress arrives under its own id in the model store.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../bindings";
import { listen } from "../core/ipc";
import { LANGUAGE_DETECTOR_ID, useModelStore } from "./modelStore";

export type LanguageDetectorDownload = {
    downloaded: boolean | null;
    downloading: boolean;
    percent: number;
    download(): Promise<void>;
    cancel(): Promise<void>;
};

export function useLanguageDetectorDownload(): LanguageDetectorDownload {
    const [downloaded, setDownloaded] = useState<boolean | null>(null);
    const [busy, setBusy] = useState(false);
    const progress = useModelStore((s) => s.downloadProgress.get(LANGUAGE_DETECTOR_ID));
    const cancelDownload = useModelStore((s) => s.cancelDownload);

    const ask = useCallback(async () => {
        try {
            setDownloaded(await commands.isLanguageDetectorDownloaded());
        } catch (fault) {
            console.error("Failed to check the language detector:", fault);
        }
    }, []);

    useEffect(() => {
        void ask();
        const pending = listen("model-download-complete", () => void ask());
        return () => void pending.then((unlisten) => unlisten()).catch(() => undefined);
    }, [ask]);

    const download = useCallback(async () => {
        setBusy(true);
        try {
            await commands.downloadLanguageDetector();
        } catch {
            // Success or failure shows through the events and the next answer.
        } finally {
            setBusy(false);
        }
        await ask();
    }, [ask]);

    const cancel = useCallback(async () => {
        setBusy(false);
        await cancelDownload(LANGUAGE_DETECTOR_ID);
    }, [cancelDownload]);

    return {
        downloaded,
        downloading: busy || progress !== undefined,
        percent: progress ? Math.round(progress.percentage) : 0,
        download,
        cancel,
    };
}
