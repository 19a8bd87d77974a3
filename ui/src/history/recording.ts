// Where a history entry's recording is played from: the asset address of its file, or on Linux a
// blob of its bytes, since the Linux web view cannot stream local files to media elements.
import { commands } from "../bindings";
import { osFacts } from "../core/ipc";
import { localFileUrl, readFile } from "../core/plugins";

export async function recordingUrl(fileName: string): Promise<string | undefined> {
    try {
        const answer = await commands.getAudioFilePath(fileName);
        if (answer.status !== "ok") return undefined;
        if (osFacts().platform !== "linux") return localFileUrl(answer.data);
        const bytes = await readFile(answer.data);
        return URL.createObjectURL(new Blob([bytes as BlobPart], { type: "audio/wav" }));
    } catch (fault) {
        console.error("Failed to get audio file path:", fault);
        return undefined;
    }
}

export async function copyTextToClipboard(text: string): Promise<boolean> {
    try {
        await navigator.clipboard.writeText(text);
        return true;
    } catch (fault) {
        console.error("Failed to copy to clipboard:", fault);
        return false;
    }
}
