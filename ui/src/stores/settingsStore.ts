// The main page's shared copy of the settings and the lists the settings pages need. Changes are
// optimistic: the state shows a new value at once and puts the old one back on a recognised failure.
import { create } from "zustand";
import { subscribeWithSelector } from "zustand/middleware";
import { commands, type AppSettings, type AudioDevice, type CustomSounds, type Result } from "../bindings";
import { listen } from "../core/ipc";
import { SETTERS, SILENT_KEYS, type SettingKey } from "./settingsSetters";

export const DEFAULT_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

export type SettingsState = {
    settings: AppSettings | null;
    defaultSettings: AppSettings | null;
    isLoading: boolean;
    isUpdating: Record<string, boolean>;
    audioDevices: AudioDevice[];
    outputDevices: AudioDevice[];
    customSounds: CustomSounds;
    postProcessModelOptions: Record<string, string[]>;
    // Why a provider's last key change was not saved (a locked keyring, a dismissed prompt).
    postProcessApiKeyErrors: Record<string, string>;
    updateChecksLocked: boolean | null;
};

export type SettingsActions = {
    initialize(): Promise<void>;
    refreshSettings(): Promise<void>;
    refreshAudioDevices(): Promise<void>;
    refreshOutputDevices(): Promise<void>;
    checkCustomSounds(): Promise<void>;
    playTestSound(soundType: "start" | "stop"): Promise<void>;
    loadDefaultSettings(): Promise<void>;
    loadUpdateChecksLocked(): Promise<void>;
    updateSetting<K extends SettingKey>(key: K, value: AppSettings[K]): Promise<void>;
    resetSetting(key: SettingKey): Promise<void>;
    getSetting<K extends SettingKey>(key: K): AppSettings[K] | undefined;
    updateBinding(id: string, binding: string): Promise<void>;
    resetBinding(id: string): Promise<void>;
    setPostProcessProvider(providerId: string): Promise<void>;
    updatePostProcessBaseUrl(providerId: string, baseUrl: string): Promise<void>;
    updatePostProcessApiFormat(providerId: string, apiFormat: "openai" | "anthropic"): Promise<void>;
    updatePostProcessApiKey(providerId: string, apiKey: string): Promise<void>;
    updatePostProcessModel(providerId: string, model: string): Promise<void>;
    fetchPostProcessModels(providerId: string): Promise<string[]>;
    setPostProcessModelOptions(providerId: string, models: string[]): void;
};

export type SettingsStore = SettingsState & SettingsActions;

export function normalizeSettings(settings: AppSettings): AppSettings {
    return {
        ...settings,
        always_on_microphone: settings.always_on_microphone ?? false,
        selected_microphone: settings.selected_microphone ?? "Default",
        clamshell_microphone: settings.clamshell_microphone ?? "Default",
        selected_output_device: settings.selected_output_device ?? "Default",
    };
}

const withDefaultEntry = (devices: AudioDevice[]) => [
    DEFAULT_DEVICE,
    ...devices.filter((d) => d.name !== "Default" && d.name !== "default"),
];

const initialState = (): SettingsState => ({
    settings: null,
    defaultSettings: null,
    isLoading: true,
    isUpdating: {},
    audioDevices: [],
    outputDevices: [],
    customSounds: { start: false, stop: false },
    postProcessModelOptions: {},
    postProcessApiKeyErrors: {},
    updateChecksLocked: null,
});

export function createSettingsStore() {
    let initializing: Promise<void> | null = null;

    return create<SettingsStore>()(
        subscribeWithSelector((set, get) => {
            const mark = (key: string) => set((s) => ({ isUpdating: { ...s.isUpdating, [key]: true } }));
            const unmark = (key: string) =>
                set((s) => {
                    const isUpdating = { ...s.isUpdating };
                    delete isUpdating[key];
                    return { isUpdating };
                });
            const patchSettings = (patch: Partial<AppSettings>) =>
                set((s) => (s.settings ? { settings: { ...s.settings, ...patch } } : {}));
            const clearModelOptions = (providerId: string) =>
                set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: [] } }));
            const setBindingValue = (id: string, currentBinding: string) =>
                set((s) => {
                    const binding = s.settings?.bindings?.[id];
                    if (!s.settings || !binding) return {};
                    const bindings = { ...s.settings.bindings, [id]: { ...binding, current_binding: currentBinding } };
                    return { settings: { ...s.settings, bindings } };
                });

            const loadDevices = async (
                fetch: () => Promise<Result<AudioDevice[], string>>,
                field: "audioDevices" | "outputDevices",
                failure: string,
            ) => {
                try {
                    const answer = await fetch();
                    set({ [field]: answer.status === "ok" ? withDefaultEntry(answer.data) : [DEFAULT_DEVICE] });
                } catch (fault) {
                    console.error(failure, fault);
                    set({ [field]: [DEFAULT_DEVICE] });
                }
            };

            const sharedPostProcessUpdate = async (kind: "api_key" | "model", providerId: string, value: string) => {
                const key = `post_process_${kind}:${providerId}`;
                mark(key);
                try {
                    if (kind === "api_key") {
                        const answer = await commands.changePostProcessApiKeySetting(providerId, value);
                        set((s) => {
                            const postProcessApiKeyErrors = { ...s.postProcessApiKeyErrors };
                            if (answer.status === "error") postProcessApiKeyErrors[providerId] = String(answer.error);
                            else delete postProcessApiKeyErrors[providerId];
                            return { postProcessApiKeyErrors };
                        });
                        if (answer.status === "error") console.error("Failed to save the API key:", answer.error);
                    } else await commands.changePostProcessModelSetting(providerId, value);
                    await get().refreshSettings();
                } catch (fault) {
                    console.error(`Failed to update post-process ${kind.replace("_", " ")}:`, fault);
                } finally {
                    unmark(key);
                }
            };

            return {
                ...initialState(),

                initialize() {
                    initializing ??= (async () => {
                        const actions = get();
                        await Promise.all([
                            actions.loadDefaultSettings(),
                            actions.refreshSettings(),
                            actions.checkCustomSounds(),
                            actions.loadUpdateChecksLocked(),
                        ]);
                        try {
                            await listen("model-state-changed", () => void get().refreshSettings());
                            await listen<{ setting?: string }>("settings-changed", (event) => {
                                void get().refreshSettings();
                                if (event.payload?.setting === "selected_microphone") void get().refreshAudioDevices();
                            });
                        } catch (fault) {
                            console.error("Failed to listen for settings changes:", fault);
                        }
                    })();
                    return initializing;
                },

                async refreshSettings() {
                    try {
                        const answer = await commands.getAppSettings();
                        if (answer.status === "ok") set({ settings: normalizeSettings(answer.data) });
                        else console.error("Failed to load settings:", answer.error);
                    } catch (fault) {
                        console.error("Failed to load settings:", fault);
                    } finally {
                        set({ isLoading: false });
                    }
                },

                refreshAudioDevices: () =>
                    loadDevices(() => commands.getAvailableMicrophones(), "audioDevices", "Failed to load audio devices:"),
                refreshOutputDevices: () =>
                    loadDevices(
                        () => commands.getAvailableOutputDevices(),
                        "outputDevices",
                        "Failed to load output devices:",
                    ),

                async checkCustomSounds() {
                    try {
                        set({ customSounds: await commands.checkCustomSounds() });
                    } catch (fault) {
                        console.error("Failed to check custom sounds:", fault);
                    }
                },

                async playTestSound(soundType) {
                    try {
                        await commands.playTestSound(soundType);
                    } catch (fault) {
                        console.error(`Failed to play test sound (${soundType}):`, fault);
                    }
                },

                async loadDefaultSettings() {
                    try {
                        const answer = await commands.getDefaultSettings();
                        if (answer.status === "ok") set({ defaultSettings: answer.data });
                        else console.error("Failed to load default settings:", answer.error);
                    } catch (fault) {
                        console.error("Failed to load default settings:", fault);
                    }
                },

                async loadUpdateChecksLocked() {
                    try {
                        set({ updateChecksLocked: await commands.isUpdateChecksLocked() });
                    } catch (fault) {
                        console.error("Failed to check update checks lock state:", fault);
                        set({ updateChecksLocked: false });
                    }
                },

                async updateSetting(key, value) {
                    const before = get().settings;
                    const previous = before?.[key];
                    mark(key);
                    patchSettings({ [key]: value } as Partial<AppSettings>);
                    try {
                        const setter = SETTERS[key];
                        if (setter) await setter(value);
                        else if (!SILENT_KEYS.has(key)) console.warn(`No handler for setting: ${key}`);
                    } catch (fault) {
                        console.error(`Failed to update setting ${key}:`, fault);
                        if (before) patchSettings({ [key]: previous } as Partial<AppSettings>);
                    } finally {
                        unmark(key);
                    }
                },

                async resetSetting(key) {
                    const defaults = get().defaultSettings;
                    if (!defaults || defaults[key] === undefined) return;
                    await get().updateSetting(key, defaults[key]);
                },

                getSetting(key) {
                    return get().settings?.[key];
                },

                async updateBinding(id, binding) {
                    const key = `binding_${id}`;
                    const previous = get().settings?.bindings?.[id]?.current_binding ?? "";
                    mark(key);
                    setBindingValue(id, binding);
                    try {
                        const answer = await commands.changeBinding(id, binding);
                        if (answer.status === "error") throw new Error(answer.error);
                        if (!answer.data.success) throw new Error(answer.data.error || "Failed to update binding");
                    } catch (fault) {
                        console.error(`Failed to update binding ${id}:`, fault);
                        if (previous && get().settings) setBindingValue(id, previous);
                        throw fault;
                    } finally {
                        unmark(key);
                    }
                },

                async resetBinding(id) {
                    const key = `binding_${id}`;
                    mark(key);
                    try {
                        await commands.resetBinding(id);
                        await get().refreshSettings();
                    } catch (fault) {
                        console.error(`Failed to reset binding ${id}:`, fault);
                    } finally {
                        unmark(key);
                    }
                },

                async setPostProcessProvider(providerId) {
                    const key = "post_process_provider_id";
                    const previous = get().settings ? (get().settings?.post_process_provider_id ?? null) : null;
                    mark(key);
                    patchSettings({ post_process_provider_id: providerId });
                    clearModelOptions(providerId);
                    try {
                        await commands.setPostProcessProvider(providerId);
                        await get().refreshSettings();
                    } catch (fault) {
                        console.error("Failed to set post-process provider:", fault);
                        if (previous !== null) patchSettings({ post_process_provider_id: previous });
                    } finally {
                        unmark(key);
                    }
                },

                async updatePostProcessBaseUrl(providerId, baseUrl) {
                    const key = `post_process_base_url:${providerId}`;
                    mark(key);
                    try {
                        const stored = await commands.changePostProcessBaseUrlSetting(providerId, baseUrl);
                        if (stored.status === "error") {
                            console.error("Failed to persist base URL:", stored.error);
                            return;
                        }
                        const cleared = await commands.changePostProcessModelSetting(providerId, "");
                        if (cleared.status === "error") {
                            console.error("Failed to reset model setting:", cleared.error);
                            return;
                        }
                        clearModelOptions(providerId);
                        await get().refreshSettings();
                    } catch (fault) {
                        console.error("Failed to update post-process base URL:", fault);
                    } finally {
                        unmark(key);
                    }
                },

                async updatePostProcessApiFormat(providerId, apiFormat) {
                    clearModelOptions(providerId);
                    const key = `post_process_api_format:${providerId}`;
                    mark(key);
                    try {
                        const answer = await commands.changePostProcessApiFormatSetting(providerId, apiFormat);
                        if (answer.status === "error") console.error("Failed to update API format:", answer.error);
                        else await get().refreshSettings();
                    } catch (fault) {
                        console.error("Failed to update post-process API format:", fault);
                    } finally {
                        unmark(key);
                    }
                },

                async updatePostProcessApiKey(providerId, apiKey) {
                    clearModelOptions(providerId);
                    await sharedPostProcessUpdate("api_key", providerId, apiKey);
                },

                updatePostProcessModel: (providerId, model) => sharedPostProcessUpdate("model", providerId, model),

                async fetchPostProcessModels(providerId) {
                    const key = `post_process_models_fetch:${providerId}`;
                    mark(key);
                    try {
                        const answer = await commands.fetchPostProcessModels(providerId);
                        if (answer.status === "ok") {
                            get().setPostProcessModelOptions(providerId, answer.data);
                            return answer.data;
                        }
                        console.error("Failed to fetch models:", answer.error);
                        return [];
                    } catch (fault) {
                        console.error("Failed to fetch models:", fault);
                        return [];
                    } finally {
                        unmark(key);
                    }
                },

                setPostProcessModelOptions(providerId, models) {
                    set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: models } }));
                },
            };
        }),
    );
}

// The one instance of the main page.
export const useSettingsStore = createSettingsStore();
