import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeCore } from "../../../tests/fake-core/fakeCore";
import "../../i18n";
import { useSettingsStore } from "../../stores/settingsStore";
import { GeneralSettings } from "./GeneralSettings";

const MICROPHONES = [{ index: "1", name: "USB Mic", is_default: false }];

async function openPage(settings = {}) {
    const core = installFakeCore(window, { settings: { theme: "system", spoken_languages: ["en"], ...settings }, microphones: MICROPHONES });
    const store = useSettingsStore.getState();
    await Promise.all([store.refreshSettings(), store.refreshAudioDevices(), store.refreshOutputDevices()]);
    render(<GeneralSettings />);
    return core;
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("the General page", { timeout: 20000 }, () => {
    it("shows Auto while the shortcut behaviour is unset and stores a pick", async () => {
        const core = await openPage();
        await waitFor(() => expect(button("Shortcut Behavior").textContent).toBe("Auto"));
        fireEvent.click(button("Shortcut Behavior"));
        fireEvent.click(screen.getByRole("option", { name: /^Toggle/ }));
        await waitFor(() => expect(core.callsOf("change_shortcut_activation_setting")).toEqual([{ activation: "toggle" }]));
    });

    it("dims the output device and volume while audio feedback is off, not the mute switch", async () => {
        await openPage({ audio_feedback: false });
        await waitFor(() => expect(button("Output Device").disabled).toBe(true));
        expect((screen.getByRole("slider", { name: "Volume" }) as HTMLInputElement).disabled).toBe(true);
        expect((screen.getByRole("switch", { name: "Mute While Recording" }) as HTMLInputElement).disabled).toBe(false);
        fireEvent.click(screen.getByRole("switch", { name: "Audio Feedback" }));
        await waitFor(() => expect(button("Output Device").disabled).toBe(false));
    });

    it("stores every movement of the volume and shows it as a percent", async () => {
        const core = await openPage({ audio_feedback: true, audio_feedback_volume: 0.5 });
        const slider = await screen.findByRole("slider", { name: "Volume" });
        expect(screen.getByText("50%")).toBeTruthy();
        for (const v of ["0.51", "0.52"]) fireEvent.change(slider, { target: { value: v } });
        await waitFor(() =>
            expect(core.callsOf("change_audio_feedback_volume_setting")).toEqual([{ volume: 0.51 }, { volume: 0.52 }]),
        );
    });

    it("names the default microphone Default and stores a chosen one", async () => {
        const core = await openPage({ selected_microphone: "default" });
        await waitFor(() => expect(button("Microphone").textContent).toBe("Default"));
        fireEvent.click(button("Microphone"));
        fireEvent.click(screen.getByRole("option", { name: "USB Mic" }));
        await waitFor(() => expect(core.callsOf("set_selected_microphone")).toEqual([{ deviceName: "USB Mic" }]));
    });
});
