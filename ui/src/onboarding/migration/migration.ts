// Pairs of retired models and their replacements, and the footer's remaining time.
import { commands, type ModelInfo, type RetiredModel } from "../../bindings";
import type { DownloadProgress } from "../../stores/modelStore";

export type Pair = { retired: RetiredModel; replacement: ModelInfo };
export type RowState = "idle" | "ready" | "failed" | number;

const repoOf = (info: ModelInfo) =>
    typeof info.source === "object" && info.source !== null && "HuggingFace" in info.source ? info.source.HuggingFace.repo_id : null;

// Retired models without a replacement among the core's models are left out.
export function pairsOf(retired: readonly RetiredModel[], models: readonly ModelInfo[]): Pair[] {
    return retired.flatMap((r) => {
        const replacement = models.find((m) => repoOf(m) === r.replacement_repo);
        return replacement ? [{ retired: r, replacement }] : [];
    });
}

export function inUseFirst(retired: readonly RetiredModel[], inUseId: string): RetiredModel[] {
    return [...retired.filter((r) => r.id === inUseId), ...retired.filter((r) => r.id !== inUseId)];
}

// Remaining time needs a speed from every running download.
export function remainingSeconds(
    running: { state: number; sizeMb: number; progress: DownloadProgress | undefined }[],
): { seconds: number | null; speed: number } {
    let speed = 0;
    let bytes = 0;
    let everySpeed = true;
    for (const r of running) {
        const rate = r.progress?.bytes_per_sec ?? 0;
        if (rate <= 0) everySpeed = false;
        speed += rate;
        bytes +=
            r.progress && r.progress.total > 0
                ? r.progress.total - r.progress.downloaded
                : r.sizeMb * 1_048_576 * (1 - r.state / 100);
    }
    return { seconds: everySpeed && speed > 0 && bytes > 0 ? bytes / speed : null, speed };
}

// A failure is only logged and counts as not deleted.
export async function deleteRetired(id: string): Promise<boolean> {
    try {
        const answer = await commands.deleteRetiredModel(id);
        if (answer.status === "ok") return true;
        console.warn(`Failed to delete retired model ${id}:`, answer.error);
    } catch (fault) {
        console.warn(`Failed to delete retired model ${id}:`, fault);
    }
    return false;
}
