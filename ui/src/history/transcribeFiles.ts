// Audio and video files into the history: each file is queued for transcription in turn.
import { toast } from "sonner";
import { commands } from "../bindings";
import { openFileDialog } from "../core/plugins";
import i18n from "../i18n";

export const MEDIA_EXTENSIONS = ["mp3", "m4a", "aac", "wav", "flac", "aif", "aiff", "mp4", "m4v", "mov"];

export function fileLabel(path: string): string {
    const last = path.split(/[/\\]/).at(-1) ?? "";
    return last === "" ? path : last;
}

// How many of the files were queued.
export async function transcribeFiles(paths: readonly string[]): Promise<number> {
    let count = 0;
    for (const path of paths) {
        const name = fileLabel(path);
        const loading = toast.loading(i18n.t("settings.history.readingFile", { name }));
        let answer;
        try {
            answer = await commands.transcribeFile(path);
        } finally {
            toast.dismiss(loading);
        }
        if (answer.status === "ok") count += 1;
        else {
            console.error(`Failed to transcribe ${path}:`, answer.error);
            toast.error(i18n.t("settings.history.fileUnsupported", { name }));
        }
    }
    return count;
}

// False when the dialog was closed without a choice.
export async function pickAndTranscribeFiles(): Promise<boolean> {
    const chosen = await openFileDialog({
        multiple: true,
        directory: false,
        filters: [{ name: i18n.t("settings.history.mediaFiles"), extensions: MEDIA_EXTENSIONS }],
    });
    if (chosen === null) return false;
    await transcribeFiles(Array.isArray(chosen) ? chosen : [chosen]);
    return true;
}
