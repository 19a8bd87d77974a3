import { act, renderHook } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeCore } from "../../../tests/fake-core/fakeCore";
import "../../i18n";
import { usePermissionMonitor } from "./permissionMonitor";

afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
});

const settle = () => act(async () => {
    await vi.advanceTimersByTimeAsync(0);
});

describe("the permission monitor", () => {
    it("switches input on and refreshes the devices when both are granted at the first check", async () => {
        vi.useFakeTimers();
        const core = installFakeCore(window, { settings: { theme: "system" } });
        const { result } = renderHook(() => usePermissionMonitor(false));
        await settle();
        expect(result.current).toMatchObject({ checked: true, needed: false, allGranted: true });
        expect(core.callsOf("initialize_input_simulator")).toHaveLength(1);
        expect(core.callsOf("initialize_shortcuts")).toHaveLength(1);
        expect(core.callsOf("get_available_microphones").length).toBeGreaterThan(0);
    });

    it("polls after a request until the grant, initialising once", async () => {
        vi.useFakeTimers();
        const core = installFakeCore(window, { settings: { theme: "system" }, permissions: { accessibility: false, microphone: true } });
        const { result } = renderHook(() => usePermissionMonitor(false));
        await settle();
        expect(result.current).toMatchObject({ microphone: "granted", accessibility: "needed", needed: true });
        expect(core.callsOf("initialize_input_simulator")).toHaveLength(0);
        act(() => result.current.requestAccessibility());
        await settle();
        expect(result.current.accessibility).toBe("waiting");
        await act(() => vi.advanceTimersByTimeAsync(2000));
        expect(result.current.accessibility).toBe("waiting");
        core.scenario.permissions = { accessibility: true, microphone: true };
        await act(() => vi.advanceTimersByTimeAsync(1000));
        expect(result.current).toMatchObject({ accessibility: "granted", allGranted: true, needed: true });
        await act(() => vi.advanceTimersByTimeAsync(5000));
        expect(core.callsOf("initialize_input_simulator")).toHaveLength(1);
        expect(core.callsOf("plugin:macos-permissions|check_accessibility_permission").length).toBeLessThanOrEqual(5);
    });

    it("stops polling after three failed checks in a row and says so once", async () => {
        vi.useFakeTimers();
        const error = vi.spyOn(toast, "error");
        vi.spyOn(console, "error").mockImplementation(() => {});
        const core = installFakeCore(window, { settings: { theme: "system" }, permissions: { accessibility: true, microphone: false } });
        const { result } = renderHook(() => usePermissionMonitor(false));
        await settle();
        act(() => result.current.requestMicrophone());
        await settle();
        core.scenario.fault = { "plugin:macos-permissions|check_microphone_permission": "gone" };
        await act(() => vi.advanceTimersByTimeAsync(6000));
        expect(error.mock.calls).toEqual([["Failed to check permissions. Please try again."]]);
        expect(result.current.microphone).toBe("waiting");
        expect(result.current.microphoneAsked).toBe(true);
    });

    it("reports both as missing in preview and asks for nothing", async () => {
        vi.useFakeTimers();
        const core = installFakeCore(window, { settings: { theme: "system" } });
        const { result } = renderHook(() => usePermissionMonitor(true));
        await settle();
        act(() => result.current.requestMicrophone());
        expect(result.current).toMatchObject({ microphone: "needed", accessibility: "needed", needed: true });
        expect(core.calls.filter((c) => c.cmd.startsWith("plugin:macos-permissions"))).toEqual([]);
    });
});
