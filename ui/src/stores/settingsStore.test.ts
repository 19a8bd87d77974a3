import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore, type FakeCore, type FakeScenario } from "../../tests/fake-core/fakeCore";
import type { AppSettings } from "../bindings";
import { SETTERS } from "./settingsSetters";
import { createSettingsStore, DEFAULT_DEVICE } from "./settingsStore";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError } }));

const stored: AppSettings = {
    theme: "light",
    audio_feedback: false,
    selected_channel: 1,
    vad_backend: "silero",
    selected_microphone: null,
    model_unload_timeout: "min5",
    bindings: {
        transcribe: {
            id: "transcribe",
            name: "Transcribe",
            description: "",
            default_binding: "option+space",
            current_binding: "ctrl+space",
        },
    },
};

let core: FakeCore;
let errors: ReturnType<typeof vi.spyOn>;
let warnings: ReturnType<typeof vi.spyOn>;

async function loadedStore(scenario: FakeScenario = {}) {
    core = installFakeCore(window, { settings: structuredClone(stored), ...scenario });
    const store = createSettingsStore();
    await store.getState().initialize();
    return store;
}

beforeEach(() => {
    toastError.mockClear();
    errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    warnings = vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
    delete window.__SONVERA_IPC__;
    vi.restoreAllMocks();
});

describe("loading", () => {
    it("normalises the devices and the microphone mode on every read", async () => {
        const store = await loadedStore();
        const s = store.getState();
        expect(s.isLoading).toBe(false);
        expect(s.settings).toMatchObject({
            always_on_microphone: false,
            selected_microphone: "Default",
            clamshell_microphone: "Default",
            selected_output_device: "Default",
        });
        expect([s.updateChecksLocked, s.customSounds]).toEqual([false, { start: false, stop: false }]);
    });

    it("ends loading with no settings when the first read fails, and retries on the next event", async () => {
        const store = await loadedStore({ settings: null });
        expect(store.getState()).toMatchObject({ isLoading: false, settings: null });
        expect(errors).toHaveBeenCalledWith("Failed to load settings:", "Failed to load settings");
        core.settings = structuredClone(stored);
        core.emit("model-state-changed", { event_type: "loaded" });
        await vi.waitFor(() => expect(store.getState().settings?.theme).toBe("light"));
    });

    it("refreshes the record and the input devices when the core fell back to the default microphone", async () => {
        const store = await loadedStore({ microphones: [{ index: "3", name: "USB Mic", is_default: false }] });
        const before = core.callsOf("get_available_microphones").length;
        core.settings = { ...stored, theme: "dark" };
        core.emit("settings-changed", { setting: "selected_microphone" });
        await vi.waitFor(() => expect(store.getState().settings?.theme).toBe("dark"));
        await vi.waitFor(() => expect(core.callsOf("get_available_microphones").length).toBe(before + 1));
        core.emit("settings-changed", { setting: "theme" });
        await vi.waitFor(() => expect(core.callsOf("get_app_settings").length).toBeGreaterThan(2));
        expect(core.callsOf("get_available_microphones").length).toBe(before + 1);
    });
});

describe("device lists", () => {
    it("leads with the default entry and drops the core's own default entries", async () => {
        const store = await loadedStore({
            microphones: [
                { index: "0", name: "Default", is_default: true },
                { index: "1", name: "Headset", is_default: false },
            ],
        });
        await store.getState().refreshAudioDevices();
        expect(store.getState().audioDevices).toEqual([DEFAULT_DEVICE, { index: "1", name: "Headset", is_default: false }]);
    });

    it("gives the default entry alone on an error answer or a fault", async () => {
        const store = await loadedStore({ refuse: { get_available_microphones: "no server" } });
        await store.getState().refreshAudioDevices();
        expect(store.getState().audioDevices).toEqual([DEFAULT_DEVICE]);
        core.scenario.fault = { get_available_output_devices: "gone" };
        await store.getState().refreshOutputDevices();
        expect(store.getState().outputDevices).toEqual([DEFAULT_DEVICE]);
        expect(errors).toHaveBeenCalledWith("Failed to load output devices:", expect.any(Error));
    });
});

describe("updateSetting", () => {
    it("shows the value at once and sends it to the setter", async () => {
        const store = await loadedStore({ delayMs: { change_audio_feedback_setting: 20 } });
        const pending = store.getState().updateSetting("audio_feedback", true);
        expect(store.getState().settings?.audio_feedback).toBe(true);
        expect(store.getState().isUpdating.audio_feedback).toBe(true);
        await pending;
        expect(core.callsOf("change_audio_feedback_setting")).toEqual([{ enabled: true }]);
        expect(store.getState().isUpdating.audio_feedback).toBeUndefined();
    });

    it("keeps the new value when an unexamined setter answers an error", async () => {
        const store = await loadedStore({ refuse: { change_audio_feedback_setting: "disk full" } });
        await store.getState().updateSetting("audio_feedback", true);
        expect(store.getState().settings?.audio_feedback).toBe(true);
    });

    it("puts the stored value back when a setter's call fails", async () => {
        const store = await loadedStore({ fault: { change_theme_setting: "transport closed" } });
        await store.getState().updateSetting("theme", "dark");
        expect(store.getState().settings?.theme).toBe("light");
        expect(errors).toHaveBeenCalledWith("Failed to update setting theme:", expect.any(Error));
    });

    it("reverts a refused channel and logs the failure", async () => {
        const store = await loadedStore({ refuse: { set_selected_channel: "Channel 2 does not exist" } });
        await store.getState().updateSetting("selected_channel", 2);
        expect(store.getState().settings?.selected_channel).toBe(1);
        expect(errors).toHaveBeenCalledWith("Failed to update setting selected_channel:", expect.any(Error));
    });

    it("shows a refused voice-activity back end in a toast and shows the stored one again", async () => {
        const refusal = "Cannot change the VAD backend while recording";
        const store = await loadedStore({ refuse: { change_vad_backend_setting: refusal } });
        await store.getState().updateSetting("vad_backend", "earshot");
        expect(toastError).toHaveBeenCalledWith(refusal);
        expect(store.getState().settings?.vad_backend).toBe("silero");
    });

    it("reverts only its own key when another update lands meanwhile", async () => {
        const store = await loadedStore({
            fault: { change_theme_setting: "closed" },
            delayMs: { change_theme_setting: 20 },
        });
        const theme = store.getState().updateSetting("theme", "dark");
        await store.getState().updateSetting("audio_feedback", true);
        await theme;
        expect(store.getState().settings).toMatchObject({ theme: "light", audio_feedback: true });
    });

    it.each([
        ["Default", "default"],
        [null, "default"],
        ["USB Mic", "USB Mic"],
    ])("sends the microphone %s as %s", async (value, sent) => {
        const store = await loadedStore();
        await store.getState().updateSetting("selected_microphone", value);
        expect(core.callsOf("set_selected_microphone")).toEqual([{ deviceName: sent }]);
    });

    it("changes keys without a setter locally, warning for all but bindings and the model", async () => {
        const store = await loadedStore();
        const callsBefore = core.calls.length;
        await store.getState().updateSetting("model_unload_timeout", "never");
        await store.getState().updateSetting("selected_model", "moonshine-base");
        expect(store.getState().settings).toMatchObject({ model_unload_timeout: "never", selected_model: "moonshine-base" });
        expect(core.calls.length).toBe(callsBefore);
        expect(warnings.mock.calls).toEqual([["No handler for setting: model_unload_timeout"]]);
    });

    it("has a setter for the fifty-four settings the core stores", () => {
        expect(Object.keys(SETTERS)).toHaveLength(54);
    });
});

describe("resetSetting", () => {
    it("does nothing before the defaults have loaded", async () => {
        core = installFakeCore(window, { settings: structuredClone(stored) });
        const store = createSettingsStore();
        await store.getState().refreshSettings();
        await store.getState().resetSetting("theme");
        expect(core.callsOf("change_theme_setting")).toEqual([]);
    });

    it("sends the default value once they have", async () => {
        const store = await loadedStore({ defaults: { theme: "system" } });
        await store.getState().resetSetting("theme");
        await store.getState().resetSetting("audio_feedback");
        expect(core.callsOf("change_theme_setting")).toEqual([{ theme: "system" }]);
        expect(core.callsOf("change_audio_feedback_setting")).toEqual([]);
    });
});

describe("bindings", () => {
    it.each([
        ["an ok answer without success", { success: false, binding: null, error: "" }, "Failed to update binding"],
        ["an ok answer with its error", { success: false, binding: null, error: "Key in use" }, "Key in use"],
    ])("fails on %s and restores the previous shortcut", async (_, answer, message) => {
        core = installFakeCore(window, { settings: structuredClone(stored) }, { change_binding: () => answer });
        const store = createSettingsStore();
        await store.getState().initialize();
        await expect(store.getState().updateBinding("transcribe", "ctrl+k")).rejects.toThrow(message);
        expect(store.getState().settings?.bindings?.transcribe.current_binding).toBe("ctrl+space");
        expect(store.getState().isUpdating.binding_transcribe).toBeUndefined();
    });

    it("keeps a changed binding the core accepted", async () => {
        core = installFakeCore(
            window,
            { settings: structuredClone(stored) },
            { change_binding: () => ({ success: true, binding: null, error: null }) },
        );
        const store = createSettingsStore();
        await store.getState().initialize();
        await store.getState().updateBinding("transcribe", "ctrl+k");
        expect(store.getState().settings?.bindings?.transcribe.current_binding).toBe("ctrl+k");
    });
});

describe("post-processing", () => {
    it("returns an empty list for a failed fetch and keeps the list fetched before", async () => {
        let fail = false;
        core = installFakeCore(
            window,
            { settings: structuredClone(stored) },
            {
                fetch_post_process_models: () => {
                    if (fail) throw "401 Unauthorized";
                    return ["gpt-4o-mini"];
                },
            },
        );
        const store = createSettingsStore();
        await store.getState().initialize();
        expect(await store.getState().fetchPostProcessModels("openai")).toEqual(["gpt-4o-mini"]);
        fail = true;
        expect(await store.getState().fetchPostProcessModels("openai")).toEqual([]);
        expect(store.getState().postProcessModelOptions.openai).toEqual(["gpt-4o-mini"]);
        expect(errors).toHaveBeenCalledWith("Failed to fetch models:", "401 Unauthorized");
    });

    it("clears the model after a new base URL and stops at a refused URL", async () => {
        const store = await loadedStore();
        await store.getState().updatePostProcessBaseUrl("custom", "http://localhost:1234/v1");
        expect(core.callsOf("change_post_process_model_setting")).toEqual([{ providerId: "custom", model: "" }]);

        core.scenario.refuse = { change_post_process_base_url_setting: "Invalid URL" };
        await store.getState().updatePostProcessBaseUrl("custom", "nope");
        expect(core.callsOf("change_post_process_model_setting")).toHaveLength(1);
        expect(errors).toHaveBeenCalledWith("Failed to persist base URL:", "Invalid URL");
    });

    it("keeps why a key was not saved until a later save of that provider's key succeeds", async () => {
        const store = await loadedStore();
        core.scenario.refuse = { change_post_process_api_key_setting: "secret store: the key was not stored" };
        await store.getState().updatePostProcessApiKey("openai", "sk-test");
        expect(store.getState().postProcessApiKeyErrors).toEqual({ openai: "secret store: the key was not stored" });
        core.scenario.refuse = {};
        await store.getState().updatePostProcessApiKey("groq", "gsk-test");
        expect(store.getState().postProcessApiKeyErrors).toEqual({ openai: "secret store: the key was not stored" });
        await store.getState().updatePostProcessApiKey("openai", "sk-test");
        expect(store.getState().postProcessApiKeyErrors).toEqual({});
    });

    it("names the kind of a failed shared update", async () => {
        const store = await loadedStore({ fault: { change_post_process_api_key_setting: "locked" } });
        await store.getState().updatePostProcessApiKey("openai", "sk-test");
        expect(errors).toHaveBeenCalledWith("Failed to update post-process api key:", expect.any(Error));
    });

    it("sets the provider back when the change fails", async () => {
        const store = await loadedStore({
            settings: { ...structuredClone(stored), post_process_provider_id: "openai" },
            fault: { set_post_process_provider: "closed" },
        });
        await store.getState().setPostProcessProvider("anthropic");
        expect(store.getState().settings?.post_process_provider_id).toBe("openai");
    });
});
