// The main page's shared store of speech models: the core's list, the selected model and every running
// download, kept current from the core's model events. Each change is a whole new state.
import { toast } from "sonner";
import { create } from "zustand";
import { subscribeWithSelector } from "zustand/middleware";
import { commands, type ModelInfo, type Result } from "../bindings";
import { listen } from "../core/ipc";

export type DownloadProgress = {
    model_id: string;
    downloaded: number;
    total: number;
    percentage: number;
    bytes_per_sec?: number;
};

export type ModelStoreState = {
    models: ModelInfo[];
    currentModel: string;
    downloadingModels: Set<string>;
    verifyingModels: Set<string>;
    downloadProgress: Map<string, DownloadProgress>;
    loading: boolean;
    isRescanning: boolean;
    initialized: boolean;
    // How many switches `selectModel` has begun, so a delayed automatic switch can tell that another
    // one came first and stand down.
    selectionsStarted: number;
};

export type ModelStoreActions = {
    initialize(): Promise<void>;
    loadModels(): Promise<void>;
    loadCurrentModel(): Promise<void>;
    rescanLocalModels(): Promise<void>;
    selectModel(id: string): Promise<boolean>;
    downloadModel(id: string): Promise<boolean>;
    cancelDownload(id: string): Promise<boolean>;
    deleteModel(id: string): Promise<boolean>;
};

export type ModelStore = ModelStoreState & ModelStoreActions;

export type DownloadState =
    | { state: "checking" | "ready" | "none" }
    | {
          state: "downloading";
          progress: number;
          etaSeconds: number | null;
          downloaded: number;
          total: number;
          bytesPerSec: number | null;
      };

export const LANGUAGE_DETECTOR_ID = "language-detector";

const without = <T>(set: Set<T>, id: T) => {
    const next = new Set(set);
    next.delete(id);
    return next;
};
const withoutKey = <K, V>(map: Map<K, V>, id: K) => {
    const next = new Map(map);
    next.delete(id);
    return next;
};

// A command that answered ok, never throwing: a fault of the transport counts as a failure.
async function succeeded(call: () => Promise<Result<unknown, string>>): Promise<boolean> {
    try {
        return (await call()).status === "ok";
    } catch {
        return false;
    }
}

export function downloadStateOf(state: ModelStoreState, id: string): DownloadState {
    if (state.verifyingModels.has(id)) return { state: "checking" };
    if (state.downloadingModels.has(id)) {
        const entry = state.downloadProgress.get(id);
        const downloaded = entry?.downloaded ?? 0;
        const total = entry?.total ?? 0;
        const rate = entry?.bytes_per_sec ?? 0;
        return {
            state: "downloading",
            progress: entry ? entry.percentage / 100 : 0,
            etaSeconds: total > 0 && rate > 0 ? (total - downloaded) / rate : null,
            downloaded,
            total,
            bytesPerSec: rate > 0 ? rate : null,
        };
    }
    if (state.models.find((m) => m.id === id)?.is_downloaded) return { state: "ready" };
    return { state: "none" };
}

const initialState = (): ModelStoreState => ({
    models: [],
    currentModel: "",
    downloadingModels: new Set(),
    verifyingModels: new Set(),
    downloadProgress: new Map(),
    loading: true,
    isRescanning: false,
    initialized: false,
    selectionsStarted: 0,
});

export function createModelStore() {
    let initializing: Promise<void> | null = null;

    return create<ModelStore>()(
        subscribeWithSelector((set, get) => {
            const forget = (id: string, sets: { verifying?: boolean } = {}) =>
                set((s) => ({
                    downloadingModels: without(s.downloadingModels, id),
                    downloadProgress: withoutKey(s.downloadProgress, id),
                    ...(sets.verifying ? { verifyingModels: without(s.verifyingModels, id) } : {}),
                }));
            const reloadAll = () => void Promise.all([get().loadModels(), get().loadCurrentModel()]);

            const follow = () =>
                Promise.all([
                    listen<DownloadProgress>("model-download-progress", (e) =>
                        set((s) => ({
                            downloadProgress: new Map(s.downloadProgress).set(e.payload.model_id, e.payload),
                        })),
                    ),
                    listen<string>("model-download-complete", (e) => {
                        forget(e.payload, { verifying: true });
                        void get().loadModels();
                    }),
                    listen<{ model_id: string; error: string }>("model-download-failed", (e) => {
                        forget(e.payload.model_id, { verifying: true });
                        toast.error(e.payload.error);
                    }),
                    listen<string>("model-verification-started", (e) =>
                        set((s) => ({ verifyingModels: new Set(s.verifyingModels).add(e.payload) })),
                    ),
                    listen<string>("model-verification-completed", (e) =>
                        set((s) => ({ verifyingModels: without(s.verifyingModels, e.payload) })),
                    ),
                    listen<string>("model-download-cancelled", (e) => forget(e.payload, { verifying: true })),
                    listen("model-deleted", reloadAll),
                    listen("model-state-changed", reloadAll),
                    listen("models-updated", reloadAll),
                ]);

            return {
                ...initialState(),

                initialize() {
                    initializing ??= (async () => {
                        await Promise.all([get().loadModels(), get().loadCurrentModel()]);
                        try {
                            await follow();
                        } catch (fault) {
                            console.error("Failed to listen for model events:", fault);
                        }
                        set({ initialized: true });
                    })();
                    return initializing;
                },

                async loadModels() {
                    try {
                        const answer = await commands.getAvailableModels();
                        if (answer.status !== "ok") {
                            console.error("Failed to load models:", answer.error);
                            return;
                        }
                        const models = answer.data;
                        set((s) => {
                            const downloading = new Set(s.downloadingModels);
                            for (const m of models) if (m.is_downloading) downloading.add(m.id);
                            for (const id of [...downloading]) {
                                const listed = models.find((m) => m.id === id)?.is_downloading ?? false;
                                if (!listed && !s.downloadProgress.has(id)) downloading.delete(id);
                            }
                            return { models, downloadingModels: downloading };
                        });
                    } catch (fault) {
                        console.error("Failed to load models:", fault);
                    } finally {
                        set({ loading: false });
                    }
                },

                async loadCurrentModel() {
                    try {
                        const answer = await commands.getCurrentModel();
                        if (answer.status === "ok") set({ currentModel: answer.data });
                    } catch (fault) {
                        console.error("Failed to load current model:", fault);
                    }
                },

                async rescanLocalModels() {
                    set({ isRescanning: true });
                    try {
                        await succeeded(() => commands.rescanLocalModels());
                    } finally {
                        set({ isRescanning: false });
                    }
                },

                async selectModel(id) {
                    set((s) => ({ selectionsStarted: s.selectionsStarted + 1 }));
                    if (!(await succeeded(() => commands.setActiveModel(id)))) return false;
                    set({ currentModel: id });
                    return true;
                },

                async downloadModel(id) {
                    set((s) => ({
                        downloadingModels: new Set(s.downloadingModels).add(id),
                        downloadProgress: new Map(s.downloadProgress).set(id, {
                            model_id: id,
                            downloaded: 0,
                            total: 0,
                            percentage: 0,
                        }),
                    }));
                    if (await succeeded(() => commands.downloadModel(id))) return true;
                    forget(id);
                    return false;
                },

                async cancelDownload(id) {
                    if (!(await succeeded(() => commands.cancelDownload(id)))) return false;
                    forget(id);
                    await get().loadModels();
                    return true;
                },

                async deleteModel(id) {
                    if (!(await succeeded(() => commands.deleteModel(id)))) return false;
                    await get().loadModels();
                    await get().loadCurrentModel();
                    return true;
                },
            };
        }),
    );
}

export const useModelStore = createModelStore();
