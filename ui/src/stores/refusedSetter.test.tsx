// A setter the core refuses shows the refusal and its control goes back to the stored value.
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Toaster } from "sonner";
import { beforeAll, expect, it, vi } from "vitest";
import { installFakeCore } from "../../tests/fake-core/fakeCore";
import type { VadBackend } from "../bindings";
import { useSettingsStore } from "./settingsStore";
import { useSettings } from "./useSettings";

function VadBackendControl() {
    const { settings, updateSetting } = useSettings();
    return (
        <select
            aria-label="Voice detector"
            value={settings?.vad_backend ?? "silero"}
            onChange={(e) => void updateSetting("vad_backend", e.target.value as VadBackend)}
        >
            <option value="silero">Silero</option>
            <option value="earshot">Earshot</option>
        </select>
    );
}

beforeAll(() => {
    window.matchMedia ??= ((query: string) => ({
        matches: false,
        media: query,
        addEventListener: () => undefined,
        removeEventListener: () => undefined,
        addListener: () => undefined,
        removeListener: () => undefined,
        onchange: null,
        dispatchEvent: () => false,
    })) as typeof window.matchMedia;
});

it("shows the core's refusal in a toast and the stored backend again", async () => {
    const refusal = "Cannot change the VAD backend while recording";
    installFakeCore(window, {
        settings: { vad_backend: "silero" },
        refuse: { change_vad_backend_setting: refusal },
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(
        <>
            <VadBackendControl />
            <Toaster />
        </>,
    );
    const control = (await screen.findByLabelText("Voice detector")) as HTMLSelectElement;
    await waitFor(() => expect(useSettingsStore.getState().isLoading).toBe(false));
    fireEvent.change(control, { target: { value: "earshot" } });
    expect(control.value).toBe("earshot");
    expect(await screen.findByText(refusal)).toBeTruthy();
    await waitFor(() => expect(control.value).toBe("silero"));
});
