import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore, type FakeCore, type FakeScenario, type Handlers } from "../../tests/fake-core/fakeCore";
import type { ModelInfo } from "../bindings";
import { downloadPercent, downloadSizes, downloadSpeed, downloadTime } from "../models/format";
import { createModelStore, downloadStateOf, LANGUAGE_DETECTOR_ID } from "./modelStore";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError } }));

const model = (id: string, extra: Partial<ModelInfo> = {}): ModelInfo => ({
    id,
    name: id,
    description: "",
    filename: `${id}.gguf`,
    source: { HuggingFace: { repo_id: `test/${id}`, revision: "main" } },
    size_mb: 100,
    is_downloaded: false,
    is_downloading: false,
    partial_size: 0,
    accuracy_score: 0,
    speed_score: 0,
    supports_translation: false,
    is_recommended: false,
    supported_languages: ["en"],
    supports_language_selection: false,
    is_custom: false,
    supports_streaming: false,
    supports_language_detection: false,
    download_unavailable: null,
    ...extra,
});

let core: FakeCore;
let models: ModelInfo[];
let finishDownload: (() => void) | null;

function handlers(): Handlers {
    return {
        get_available_models: () => structuredClone(models),
        get_current_model: () => "tiny",
        set_active_model: () => null,
        download_model: () =>
            new Promise<null>((resolve) => {
                finishDownload = () => resolve(null);
            }),
        cancel_download: () => null,
        delete_model: ({ modelId }) => {
            models = models.filter((m) => m.id !== modelId);
            return null;
        },
        rescan_local_models: () => null,
    };
}

async function startedStore(scenario: FakeScenario = {}) {
    core = installFakeCore(window, scenario, handlers());
    const store = createModelStore();
    await store.getState().initialize();
    return store;
}

beforeEach(() => {
    models = [model("tiny", { is_downloaded: true }), model("base")];
    finishDownload = null;
    toastError.mockClear();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
    delete window.__SONVERA_IPC__;
    vi.restoreAllMocks();
});

describe("model store", () => {
    it("loads the list and the current model, then follows the events once", async () => {
        const store = await startedStore();
        expect(store.getState()).toMatchObject({ currentModel: "tiny", loading: false, initialized: true });
        expect(store.getState().models.map((m) => m.id)).toEqual(["tiny", "base"]);
        await store.getState().initialize();
        expect(core.listenerCount("model-download-progress")).toBe(1);
    });

    it("follows a download from its placeholder through progress, check and completion", async () => {
        const store = await startedStore();
        const done = store.getState().downloadModel("base");
        expect(downloadStateOf(store.getState(), "base")).toMatchObject({ state: "downloading", progress: 0 });

        core.emit("model-download-progress", {
            model_id: "base",
            downloaded: 25 * 1_048_576,
            total: 100 * 1_048_576,
            percentage: 25,
            bytes_per_sec: 5 * 1_048_576,
        });
        const running = downloadStateOf(store.getState(), "base");
        expect(running).toEqual({
            state: "downloading",
            progress: 0.25,
            etaSeconds: 15,
            downloaded: 25 * 1_048_576,
            total: 100 * 1_048_576,
            bytesPerSec: 5 * 1_048_576,
        });

        // A list load that does not (yet) mark the model downloading keeps it while progress exists.
        await store.getState().loadModels();
        expect(store.getState().downloadingModels.has("base")).toBe(true);

        core.emit("model-verification-started", "base");
        expect(downloadStateOf(store.getState(), "base").state).toBe("checking");

        models = models.map((m) => (m.id === "base" ? { ...m, is_downloaded: true } : m));
        core.emit("model-download-complete", "base");
        expect(downloadStateOf(store.getState(), "base").state).not.toBe("downloading");
        finishDownload?.();
        await expect(done).resolves.toBe(true);
        await vi.waitFor(() => expect(downloadStateOf(store.getState(), "base").state).toBe("ready"));
        expect(store.getState().verifyingModels.size).toBe(0);
    });

    it("shows the core's text once for a failed download and clears it", async () => {
        const store = await startedStore();
        void store.getState().downloadModel("base");
        core.emit("model-download-failed", { model_id: "base", error: "No space left on device" });
        expect(toastError).toHaveBeenCalledWith("No space left on device");
        expect(downloadStateOf(store.getState(), "base").state).toBe("none");
    });

    it("resolves false and forgets the download when the command is refused", async () => {
        const store = await startedStore({ refuse: { download_model: "busy" } });
        await expect(store.getState().downloadModel("base")).resolves.toBe(false);
        expect(store.getState().downloadingModels.size).toBe(0);
        expect(store.getState().downloadProgress.size).toBe(0);
        expect(toastError).not.toHaveBeenCalled();
    });

    it("drops a cancelled download without a toast", async () => {
        const store = await startedStore();
        void store.getState().downloadModel("base");
        await expect(store.getState().cancelDownload("base")).resolves.toBe(true);
        expect(downloadStateOf(store.getState(), "base").state).toBe("none");
        expect(core.callsOf("cancel_download")).toEqual([{ modelId: "base" }]);
        expect(toastError).not.toHaveBeenCalled();
    });

    it("counts progress of a download it did not start only as progress", async () => {
        const store = await startedStore();
        core.emit("model-download-progress", { model_id: LANGUAGE_DETECTOR_ID, downloaded: 1, total: 2, percentage: 50 });
        expect(store.getState().downloadProgress.has(LANGUAGE_DETECTOR_ID)).toBe(true);
        expect(downloadStateOf(store.getState(), LANGUAGE_DETECTOR_ID).state).toBe("none");
    });

    it("adopts downloads the core reports and keeps the old list when a load fails", async () => {
        models = [model("tiny", { is_downloaded: true }), model("base", { is_downloading: true })];
        const store = await startedStore();
        expect(store.getState().downloadingModels.has("base")).toBe(true);
        core.scenario.refuse = { get_available_models: "gone" };
        await store.getState().loadModels();
        expect(store.getState().models).toHaveLength(2);
        expect(store.getState().loading).toBe(false);
    });

    it("selects, deletes and rescans through the core", async () => {
        const store = await startedStore({ delayMs: { rescan_local_models: 20 } });
        await expect(store.getState().selectModel("base")).resolves.toBe(true);
        expect(store.getState().currentModel).toBe("base");
        await expect(store.getState().deleteModel("tiny")).resolves.toBe(true);
        expect(store.getState().models.map((m) => m.id)).toEqual(["base"]);
        const rescan = store.getState().rescanLocalModels();
        expect(store.getState().isRescanning).toBe(true);
        await rescan;
        expect(store.getState().isRescanning).toBe(false);
        core.scenario.fault = { set_active_model: "transport down" };
        await expect(store.getState().selectModel("tiny")).resolves.toBe(false);
    });

    it("gives every change a new set, so selectors see it", async () => {
        const store = await startedStore();
        const before = store.getState().downloadingModels;
        void store.getState().downloadModel("base");
        expect(store.getState().downloadingModels).not.toBe(before);
        expect(before.has("base")).toBe(false);
    });
});

describe("download texts", () => {
    it("never shows 100 % and falls back to the model's size", () => {
        expect(downloadPercent({ progress: 1 })).toBe(99);
        expect(downloadPercent({ progress: 0.256 })).toBe(25);
        expect(downloadSizes({ progress: 0, downloaded: 0, total: 0 }, 731)).toEqual({ done: "0.0 MB", total: "731 MB" });
        expect(downloadSizes({ progress: 0, downloaded: 52_428_800, total: 1_239_000_000 }, 5)).toEqual({
            done: "50.0 MB",
            total: "1.2 GB",
        });
    });

    it("says minutes from one minute on, seconds below, and MB/s", () => {
        expect(downloadTime(null)).toBeUndefined();
        expect(downloadTime(125)).toBe("3 min");
        expect(downloadTime(44.2)).toBe("45 sec");
        expect(downloadSpeed(null)).toBeUndefined();
        expect(downloadSpeed(3.5 * 1_048_576)).toBe("3.5 MB/s");
    });
});
