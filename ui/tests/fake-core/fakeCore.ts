// A stand-in for the desktop host and the core, for page and unit tests. It answers the commands the
// pages send, typed by the generated bindings, records every call and delivers events.
import type { AppSettings, CommandName, CommandSignatures, ModelInfo, RetiredModel } from "../../src/bindings";
import type { CoreTransport, InvokeArgs, OsFacts } from "../../src/core/ipc";

type Answer<K extends CommandName> = CommandSignatures[K]["answer"];
type Args<K extends CommandName> = CommandSignatures[K]["args"];
export type Handler<K extends CommandName> = (args: Args<K>, core: FakeCore) => Answer<K> | Promise<Answer<K>>;
export type Handlers = { [K in CommandName]?: Handler<K> };

export type FakeScenario = {
    settings?: AppSettings | null;
    defaults?: AppSettings;
    osLocale?: string | null;
    os?: OsFacts;
    // Commands answered with an error text.
    refuse?: Partial<Record<CommandName, string>>;
    // Commands that fail in the transport (an Error object reaches the page).
    fault?: Partial<Record<string, string>>;
    // Commands whose answer waits this many milliseconds.
    delayMs?: Partial<Record<string, number>>;
    microphones?: { index: string; name: string; is_default: boolean }[];
    // The core's model list, the selected model and the model the engine has loaded.
    models?: ModelInfo[];
    currentModel?: string;
    loadedModel?: string | null;
    retiredModels?: RetiredModel[];
    gpuDevices?: { id: string; name: string; total_vram_mb: number }[];
    // A download sends this many progress events, this many milliseconds apart, then completes.
    downloadSteps?: number;
    downloadStepMs?: number;
    appVersion?: string;
    // The data and log folders the core reports.
    appDir?: string;
    logDir?: string;
    // What the file dialog answers; files whose name contains "broken" cannot be read.
    dialogAnswer?: string | string[] | null;
};

// Answers for the host's own plugin commands ("plugin:updater|check" and the like).
export type PluginHandlers = Partial<Record<string, (args: InvokeArgs, core: FakeCore) => unknown>>;

export type RecordedCall = { cmd: string; args: InvokeArgs };

type Listener = { event: string; handler: number; eventId: number };

// Command name -> settings field for the setters whose argument is the new value as it is stored.
function settingOfCommand(cmd: string): keyof AppSettings | null {
    const match = /^change_(.+)_setting$/.exec(cmd);
    if (!match) return null;
    const renamed: Record<string, keyof AppSettings> = {
        autostart: "autostart_enabled",
        update_checks: "update_checks_enabled",
        extra_recording_buffer: "extra_recording_buffer_ms",
        language_detection_window: "language_detection_window_secs",
    };
    return renamed[match[1]] ?? (match[1] as keyof AppSettings);
}

export class FakeCore implements CoreTransport {
    readonly calls: RecordedCall[] = [];
    settings: AppSettings | null;
    models: ModelInfo[];
    currentModel: string;
    #cancelled = new Set<string>();
    #listeners: Listener[] = [];
    #nextEventId = 1;

    constructor(
        private readonly win: Window,
        readonly scenario: FakeScenario,
        private readonly handlers: Handlers = {},
        private readonly plugins: PluginHandlers = {},
    ) {
        this.settings = scenario.settings === undefined ? { theme: "system", app_language: "en" } : scenario.settings;
        this.models = structuredClone(scenario.models ?? []);
        this.currentModel = scenario.currentModel ?? "";
    }

    async invoke(cmd: string, sent: InvokeArgs): Promise<unknown> {
        // What crosses to the host is JSON: channels become their "__CHANNEL__:" texts.
        const args = JSON.parse(JSON.stringify(sent)) as InvokeArgs;
        this.calls.push({ cmd, args });
        const delay = this.scenario.delayMs?.[cmd];
        if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
        const fault = this.scenario.fault?.[cmd];
        if (fault !== undefined) throw new Error(fault);
        const refusal = this.scenario.refuse?.[cmd as CommandName];
        if (refusal !== undefined) throw refusal;
        const handler = this.handlers[cmd as CommandName] as ((a: InvokeArgs, c: FakeCore) => unknown) | undefined;
        if (handler) return handler(args, this);
        const plugin = this.plugins[cmd];
        if (plugin) return plugin(args, this);
        return this.#builtIn(cmd, args);
    }

    // Delivers an event to every page-side listener of that name, as the host does.
    emit(event: string, payload: unknown): void {
        for (const l of this.#listeners.filter((l) => l.event === event)) {
            this.win.__SONVERA_IPC_CALLBACK__?.(l.handler, { event, id: l.eventId, payload });
        }
    }

    // Delivers a raw message to a channel or callback id.
    deliver(callbackId: number, data: unknown): void {
        this.win.__SONVERA_IPC_CALLBACK__?.(callbackId, data);
    }

    listenerCount(event: string): number {
        return this.#listeners.filter((l) => l.event === event).length;
    }

    callsOf(cmd: string): InvokeArgs[] {
        return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    }

    async #download(id: string): Promise<null> {
        const steps = this.scenario.downloadSteps ?? 4;
        const stepMs = this.scenario.downloadStepMs ?? 50;
        const model = this.models.find((m) => m.id === id);
        const total = Math.round((model?.size_mb ?? 100) * 1_048_576);
        this.#cancelled.delete(id);
        for (let step = 1; step <= steps; step++) {
            await new Promise((resolve) => setTimeout(resolve, stepMs));
            if (this.#cancelled.has(id)) throw "Download cancelled";
            const downloaded = Math.round((total * step) / (steps + 1));
            this.emit("model-download-progress", {
                model_id: id,
                downloaded,
                total,
                percentage: (downloaded / total) * 100,
                bytes_per_sec: 3_145_728,
            });
        }
        this.emit("model-verification-started", id);
        await new Promise((resolve) => setTimeout(resolve, stepMs));
        this.emit("model-verification-completed", id);
        this.models = this.models.map((m) => (m.id === id ? { ...m, is_downloaded: true, is_downloading: false } : m));
        this.emit("model-download-complete", id);
        return null;
    }

    #builtIn(cmd: string, args: InvokeArgs): unknown {
        switch (cmd) {
            case "plugin:event|listen": {
                const eventId = this.#nextEventId++;
                this.#listeners.push({ event: args.event as string, handler: args.handler as number, eventId });
                return eventId;
            }
            case "plugin:event|unlisten":
                this.#listeners = this.#listeners.filter(
                    (l) => !(l.event === args.event && l.eventId === args.eventId),
                );
                return null;
            case "plugin:event|emit":
                this.emit(args.event as string, args.payload);
                return null;
            case "plugin:os|locale":
                return this.scenario.osLocale ?? null;
            case "plugin:app|version":
                return this.scenario.appVersion ?? "0.1.0";
            case "get_app_dir_path":
                return this.scenario.appDir ?? "/home/user/.local/share/sonvera";
            case "get_log_dir_path":
                return this.scenario.logDir ?? "/home/user/.local/share/sonvera/logs";
            case "update_history_limit":
                if (this.settings) this.settings = { ...this.settings, history_limit: args.limit as number };
                return null;
            case "update_recording_retention_period":
                if (this.settings)
                    this.settings = { ...this.settings, recording_retention_period: args.period as never };
                return null;
            case "open_app_data_dir":
            case "open_log_dir":
                return null;
            case "get_app_settings":
                if (!this.settings) throw "Failed to load settings";
                return structuredClone(this.settings);
            case "get_default_settings":
                return structuredClone(this.scenario.defaults ?? { theme: "system", app_language: "en" });
            case "check_custom_sounds":
                return { start: false, stop: false };
            case "is_update_checks_locked":
                return false;
            case "get_available_microphones":
            case "get_available_output_devices":
                return structuredClone(this.scenario.microphones ?? []);
            case "cancel_operation":
            case "play_test_sound":
            case "initialize_input_simulator":
            case "initialize_shortcuts":
            case "show_main_window_command":
            case "rescan_local_models":
                return null;
            case "is_recording":
            case "is_portable":
            case "is_language_detector_downloaded":
                return false;
            case "get_secure_input_status":
                return {
                    enabled: false,
                    sustained: false,
                    culprit_name: null,
                    degraded_bindings: [],
                    uncovered_bindings: [],
                    recorder_blocked: false,
                };
            case "get_available_accelerators":
                return { transcribe: ["auto", "cpu"], gpu_devices: structuredClone(this.scenario.gpuDevices ?? []) };
            case "get_available_models":
                return structuredClone(this.models);
            case "get_current_model":
                return this.currentModel;
            case "get_transcription_model_status":
                return this.scenario.loadedModel === undefined ? this.currentModel || null : this.scenario.loadedModel;
            case "get_retired_models":
                return structuredClone(this.scenario.retiredModels ?? []);
            case "delete_retired_model":
                this.scenario.retiredModels = (this.scenario.retiredModels ?? []).filter((m) => m.id !== args.modelId);
                return null;
            case "set_active_model":
                this.currentModel = args.modelId as string;
                this.emit("model-state-changed", { event_type: "loading_started", model_id: this.currentModel });
                this.emit("model-state-changed", { event_type: "loading_completed", model_id: this.currentModel });
                return null;
            case "delete_model":
                this.models = this.models.map((m) => (m.id === args.modelId ? { ...m, is_downloaded: false } : m));
                if (this.currentModel === args.modelId) this.currentModel = "";
                this.emit("model-deleted", null);
                return null;
            case "cancel_download":
                this.#cancelled.add(args.modelId as string);
                this.emit("model-download-cancelled", args.modelId);
                return null;
            case "download_model":
                return this.#download(args.modelId as string);
            case "plugin:dialog|open":
                return this.scenario.dialogAnswer ?? null;
            case "transcribe_file":
                if (String(args.path).includes("broken")) throw "Unsupported audio";
                return { id: 1, file_name: "x.wav", timestamp: 0, saved: false, title: "", transcription_text: "" };
        }
        const key = settingOfCommand(cmd);
        if (key && this.settings) {
            const [value] = Object.values(args);
            this.settings = { ...this.settings, [key]: value };
            if (key === "theme") this.emit("theme-changed", value);
            return null;
        }
        throw `Command ${cmd} not found`;
    }
}

export function installFakeCore(
    win: Window,
    scenario: FakeScenario = {},
    handlers: Handlers = {},
    plugins: PluginHandlers = {},
): FakeCore {
    const core = new FakeCore(win, scenario, handlers, plugins);
    win.__SONVERA_IPC__ = core;
    win.__SONVERA_OS__ = scenario.os ?? { platform: "linux", type: "linux", arch: "x86_64" };
    return core;
}
