import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeCore } from "../../../tests/fake-core/fakeCore";
import "../../i18n";
import { useSettingsStore } from "../../stores/settingsStore";
import { AboutPage } from "./AboutPage";

afterEach(() => vi.restoreAllMocks());

const fresh = () => useSettingsStore.getState().refreshSettings();

describe("the About page", () => {
    it("shows the version, the folders and stores the What's New switch", async () => {
        const core = installFakeCore(window, { settings: { theme: "system" }, appVersion: "0.9.7", appDir: "/data/s" });
        await fresh();
        render(<AboutPage />);
        expect(await screen.findByText("v0.9.7")).toBeTruthy();
        expect(await screen.findByText("/data/s")).toBeTruthy();
        const toggle = screen.getByRole("switch", { name: "Show What's New" }) as HTMLInputElement;
        expect(toggle.checked).toBe(true);
        fireEvent.click(toggle);
        await waitFor(() => expect(core.callsOf("change_show_whats_new_on_update_setting")).toEqual([{ enabled: false }]));
        fireEvent.click(screen.getAllByRole("button", { name: "Open" })[0]);
        await waitFor(() => expect(core.callsOf("open_app_data_dir")).toHaveLength(1));
    });

    it("falls back on a failed version and shows why a folder could not be read", async () => {
        const logged = vi.spyOn(console, "error").mockImplementation(() => {});
        installFakeCore(window, {
            settings: { theme: "system" },
            fault: { "plugin:app|version": "gone", get_log_dir_path: "no logs" },
        });
        await fresh();
        render(<AboutPage />);
        expect(await screen.findByText("v0.1.2")).toBeTruthy();
        expect(await screen.findByText("Error loading directory: no logs")).toBeTruthy();
        expect(logged.mock.calls.some((c) => c[0] === "Failed to get app version:")).toBe(true);
    });
});
