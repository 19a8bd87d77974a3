// A stand-in for the desktop host and the core, for page and unit tests. It answers the commands the
// pages send, typed by the generated bindings, records every call and delivers events.
import type {
    AppSettings,
    CommandName,
    DesktopRoads,
    CommandSignatures,
    HistoryEntry,
    KeyboardDiagnosticReport,
    LanguageStatus,
    ModelInfo,
    RetiredModel,
} from "../../src/bindings";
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
    // How long a model load takes; the core refuses a second switch while one loads.
    loadMs?: number;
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
    // Input channels per microphone name ("default" for the system default); 1 when absent.
    channels?: Record<string, number>;
    // The language status the core reports for any model.
    languageStatus?: LanguageStatus;
    languageDetectorDownloaded?: boolean;
    typingTools?: string[];
    // What the desktop session offers; an X11 session when absent.
    desktopRoads?: DesktopRoads;
    accelerators?: string[];
    isLaptop?: boolean;
    appleIntelligence?: boolean;
    // Models each post-processing provider lists.
    providerModels?: Record<string, string[]>;
    keyboardDiagnostic?: KeyboardDiagnosticReport;
    updateChecksLocked?: boolean;
    // Bindings reset when the keyboard implementation changes.
    resetOnImplementationChange?: string[];
    // The stored history, in any order; pages are served newest (highest id) first.
    history?: HistoryEntry[];
    // Recordings by file name, as base64 bytes; a file name without bytes has no recording on disk.
    recordings?: Record<string, string>;
    recordingsDir?: string;
    // The two system permissions; both granted unless given.
    permissions?: { accessibility: boolean; microphone: boolean };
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
    history: HistoryEntry[];
    #cancelled = new Set<string>();
    #loadingModel = false;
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
        this.history = structuredClone(scenario.history ?? []);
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

    // Like the core: one load at a time, the selection saved before the load, the state events around
    // it, and the answer only once it has ended.
    async #switchModel(id: string): Promise<null> {
        if (this.#loadingModel) throw "Model load already in progress";
        const model = this.models.find((m) => m.id === id);
        if (!model) throw `Model not found: ${id}`;
        if (!model.is_downloaded) throw `Model not downloaded: ${id}`;
        this.#loadingModel = true;
        this.currentModel = id;
        this.emit("model-state-changed", { event_type: "loading_started", model_id: id, model_name: null, error: null });
        try {
            const ms = this.scenario.loadMs ?? 0;
            if (ms > 0) await new Promise((resolve) => setTimeout(resolve, ms));
            if (this.scenario.loadedModel !== undefined) this.scenario.loadedModel = id;
        } finally {
            this.#loadingModel = false;
        }
        this.emit("model-state-changed", { event_type: "loading_completed", model_id: id, model_name: model.name, error: null });
        return null;
    }

    #store(patch: Partial<AppSettings>): null {
        if (this.settings) this.settings = { ...this.settings, ...patch };
        return null;
    }

    // The core refuses an empty combination and keeps the previous one registered.
    #changeBinding(id: string, binding: string) {
        const record = this.settings?.bindings?.[id];
        if (!record || !this.settings) return { success: false, binding: null, error: `Binding ${id} not found` };
        if (binding.trim() === "") return { success: false, binding: null, error: "Shortcut cannot be empty" };
        const updated = { ...record, current_binding: binding };
        this.settings = { ...this.settings, bindings: { ...this.settings.bindings, [id]: updated } };
        return { success: true, binding: updated, error: null };
    }

    // Like the core: the new entry is announced before the command answers.
    #transcribeFile(path: string): HistoryEntry {
        if (path.includes("broken")) throw "Unsupported audio";
        const id = Math.max(0, ...this.history.map((e) => e.id)) + 1;
        const entry: HistoryEntry = {
            id,
            file_name: `sonvera-${id}.wav`,
            timestamp: 1_700_000_000 + id,
            saved: false,
            title: "",
            transcription_text: "",
            post_processed_text: null,
            post_process_prompt: null,
            post_process_requested: false,
            source_name: path.split(/[/\\]/).at(-1) || path,
            language: null,
            language_source: null,
        };
        this.history.push(entry);
        this.emit("history-update-payload", { action: "added", entry });
        return entry;
    }

    #historyCommand(cmd: string, args: InvokeArgs): unknown {
        const id = args.id as number;
        const known = () => {
            if (!this.history.some((e) => e.id === id)) throw `History entry ${id} not found`;
        };
        switch (cmd) {
            case "get_history_entries": {
                const newestFirst = [...this.history].sort((a, b) => b.id - a.id);
                const cursor = args.cursor as number | null;
                const after = cursor === null ? newestFirst : newestFirst.filter((e) => e.id < cursor);
                const limit = (args.limit as number | null) ?? after.length;
                return { entries: structuredClone(after.slice(0, limit)), has_more: after.length > limit };
            }
            case "toggle_history_entry_saved":
                known();
                this.history = this.history.map((e) => (e.id === id ? { ...e, saved: !e.saved } : e));
                this.emit("history-update-payload", { action: "toggled", id });
                return null;
            case "delete_history_entry":
                known();
                this.history = this.history.filter((e) => e.id !== id);
                this.emit("history-update-payload", { action: "deleted", id });
                return null;
            case "get_audio_file_path": {
                const name = String(args.fileName);
                if (!(name in (this.scenario.recordings ?? {}))) throw `Recording ${name} not found`;
                return `${this.scenario.recordingsDir ?? "/home/user/.local/share/sonvera/recordings"}/${name}`;
            }
            case "plugin:fs|read_file": {
                const name = String(args.path).split("/").at(-1) ?? "";
                const base64 = this.scenario.recordings?.[name];
                if (base64 === undefined) throw new Error(`No such file: ${String(args.path)}`);
                return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
            }
            case "retry_history_entry_transcription":
            case "cancel_history_entry_transcription":
            case "open_recordings_folder":
                return null;
        }
        return undefined;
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
            case "get_microphone_channels":
                return this.scenario.channels?.[args.deviceName as string] ?? 1;
            case "set_selected_channel":
                return this.#store({ selected_channel: args.channel as number | null });
            case "set_selected_microphone":
                return this.#store({ selected_microphone: args.deviceName as string });
            case "set_selected_output_device":
                return this.#store({ selected_output_device: args.deviceName as string });
            case "set_clamshell_microphone":
                return this.#store({ clamshell_microphone: args.deviceName === "default" ? null : (args.deviceName as string) });
            case "update_microphone_mode":
                return this.#store({ always_on_microphone: args.alwaysOn as boolean });
            case "update_custom_words":
                return this.#store({ custom_words: args.words as string[] });
            case "set_log_level":
                return this.#store({ log_level: args.level as never });
            case "set_model_unload_timeout":
                return this.#store({ model_unload_timeout: args.timeout as never });
            case "change_transcribe_gpu_device":
                return this.#store({ transcribe_gpu_device: args.device as string | null });
            case "get_language_status":
                return structuredClone(this.scenario.languageStatus ?? { kind: "auto" });
            case "download_language_detector":
                return this.#download("language-detector").then(() => {
                    this.scenario.languageDetectorDownloaded = true;
                    return null;
                });
            case "get_available_typing_tools":
                return structuredClone(this.scenario.typingTools ?? ["auto"]);
            case "get_desktop_roads":
                return structuredClone(
                    this.scenario.desktopRoads ?? {
                        wayland: false,
                        compositor: "none",
                        typing_road: "xtest",
                        typing_lacks: [],
                        shortcuts_through_portal: false,
                        shortcuts_refusal: null,
                        tray_icon_shown: true,
                    },
                );
            case "is_laptop":
                return this.scenario.isLaptop ?? false;
            case "check_apple_intelligence_available":
                return this.scenario.appleIntelligence ?? false;
            case "run_keyboard_diagnostic":
                return structuredClone(
                    this.scenario.keyboardDiagnostic ?? {
                        secure_input_enabled: false,
                        culprit_pid: null,
                        culprit_name: null,
                        key_down: 4,
                        key_up: 4,
                        flags_changed: 2,
                        mouse: 0,
                        duration_ms: 10000,
                    },
                );
            case "suspend_all_bindings":
            case "resume_all_bindings":
            case "stop_tarvo_keys_recording":
                return null;
            case "start_tarvo_keys_recording":
                if (this.settings?.keyboard_implementation !== "tarvo_keys")
                    throw "tarvo-keys is not the active keyboard implementation";
                return null;
            case "change_binding":
                return this.#changeBinding(args.id as string, args.binding as string);
            case "reset_binding": {
                const binding = this.settings?.bindings?.[args.id as string];
                return this.#changeBinding(args.id as string, binding?.default_binding ?? "");
            }
            case "change_keyboard_implementation_setting": {
                this.#store({ keyboard_implementation: args.implementation as never });
                const reset = this.scenario.resetOnImplementationChange ?? [];
                for (const id of reset) {
                    const binding = this.settings?.bindings?.[id];
                    if (binding) this.#changeBinding(id, binding.default_binding);
                }
                return { success: true, reset_bindings: reset };
            }
            case "set_post_process_provider":
                return this.#store({ post_process_provider_id: args.providerId as string });
            case "change_post_process_base_url_setting":
                this.settings = {
                    ...this.settings,
                    post_process_providers: (this.settings?.post_process_providers ?? []).map((p) =>
                        p.id === args.providerId ? { ...p, base_url: args.baseUrl as string } : p,
                    ),
                };
                return null;
            case "change_post_process_api_format_setting":
                this.settings = {
                    ...this.settings,
                    post_process_providers: (this.settings?.post_process_providers ?? []).map((p) =>
                        p.id === args.providerId ? { ...p, api_format: args.apiFormat as never } : p,
                    ),
                };
                return null;
            case "change_post_process_api_key_setting":
                return this.#store({
                    post_process_api_keys: { ...this.settings?.post_process_api_keys, [args.providerId as string]: args.apiKey as string },
                });
            case "change_post_process_model_setting":
                return this.#store({
                    post_process_models: { ...this.settings?.post_process_models, [args.providerId as string]: args.model as string },
                });
            case "fetch_post_process_models": {
                const listed = this.scenario.providerModels?.[args.providerId as string];
                if (!listed) throw "Please add an API key first";
                return structuredClone(listed);
            }
            case "add_post_process_prompt": {
                const prompt = { id: `prompt_${Date.now()}`, name: args.name as string, prompt: args.prompt as string };
                this.#store({ post_process_prompts: [...(this.settings?.post_process_prompts ?? []), prompt] });
                return prompt;
            }
            case "update_post_process_prompt":
                return this.#store({
                    post_process_prompts: (this.settings?.post_process_prompts ?? []).map((p) =>
                        p.id === args.id ? { id: p.id, name: args.name as string, prompt: args.prompt as string } : p,
                    ),
                });
            case "delete_post_process_prompt": {
                const rest = (this.settings?.post_process_prompts ?? []).filter((p) => p.id !== args.id);
                if (rest.length === 0) throw "Cannot delete the last prompt";
                const selected = this.settings?.post_process_selected_prompt_id;
                return this.#store({
                    post_process_prompts: rest,
                    post_process_selected_prompt_id: selected === args.id ? (rest[0]?.id ?? null) : selected,
                });
            }
            case "set_post_process_selected_prompt":
                return this.#store({ post_process_selected_prompt_id: args.id as string });
            case "get_app_settings":
                if (!this.settings) throw "Failed to load settings";
                return structuredClone(this.settings);
            case "get_default_settings":
                return structuredClone(this.scenario.defaults ?? { theme: "system", app_language: "en" });
            case "check_custom_sounds":
                return { start: false, stop: false };
            case "is_update_checks_locked":
                return this.scenario.updateChecksLocked ?? false;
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
                return false;
            case "is_language_detector_downloaded":
                return this.scenario.languageDetectorDownloaded ?? false;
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
                return {
                    transcribe: this.scenario.accelerators ?? (this.scenario.gpuDevices ? ["auto", "gpu", "cpu"] : ["auto", "cpu"]),
                    gpu_devices: structuredClone(this.scenario.gpuDevices ?? []) };
            case "get_available_models":
                return structuredClone(this.models);
            case "get_current_model":
                return this.currentModel;
            case "get_transcription_model_status":
                if (this.#loadingModel) return null;
                return this.scenario.loadedModel === undefined ? this.currentModel || null : this.scenario.loadedModel;
            case "get_retired_models":
                return structuredClone(this.scenario.retiredModels ?? []);
            case "take_start_up_notices":
                return [];
            case "delete_retired_model":
                this.scenario.retiredModels = (this.scenario.retiredModels ?? []).filter((m) => m.id !== args.modelId);
                return null;
            case "set_active_model":
                return this.#switchModel(args.modelId as string);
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
            case "plugin:macos-permissions|check_accessibility_permission":
                return this.scenario.permissions?.accessibility ?? true;
            case "plugin:macos-permissions|check_microphone_permission":
                return this.scenario.permissions?.microphone ?? true;
            case "plugin:macos-permissions|request_accessibility_permission":
            case "plugin:macos-permissions|request_microphone_permission":
            case "open_microphone_privacy_settings":
                return null;
            case "complete_onboarding":
                if (this.settings) this.settings = { ...this.settings, onboarding_completed: true };
                return null;
            case "plugin:dialog|open":
                return this.scenario.dialogAnswer ?? null;
            case "transcribe_file":
                return this.#transcribeFile(String(args.path));
        }
        const history = this.#historyCommand(cmd, args);
        if (history !== undefined) return history;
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
