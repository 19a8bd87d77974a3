import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore, type FakeCore } from "../../tests/fake-core/fakeCore";
import { commands, events } from "../bindings";
import { Channel, listen, once } from "./ipc";

let core: FakeCore;

beforeEach(() => {
    core = installFakeCore(window, { refuse: { get_app_dir_path: "No data folder" } });
});

afterEach(() => {
    delete window.__SONVERA_IPC__;
});

describe("command bindings", () => {
    it("sends the camel-case argument record under the command's name", async () => {
        await commands.changePostProcessBaseUrlSetting("custom", "http://localhost:8080");
        await commands.getHistoryEntries(null, 20);
        expect(core.calls.slice(-2)).toEqual([
            {
                cmd: "change_post_process_base_url_setting",
                args: { providerId: "custom", baseUrl: "http://localhost:8080" },
            },
            { cmd: "get_history_entries", args: { cursor: null, limit: 20 } },
        ]);
    });

    it("turns a core error text into the error envelope", async () => {
        await expect(commands.getAppDirPath()).resolves.toEqual({ status: "error", error: "No data folder" });
        await expect(commands.changeThemeSetting("dark")).resolves.toEqual({ status: "ok", data: null });
    });

    it("rethrows faults of the page or the transport unchanged", async () => {
        core.scenario.fault = { get_app_settings: "connection lost" };
        await expect(commands.getAppSettings()).rejects.toThrow("connection lost");
        delete window.__SONVERA_IPC__;
        await expect(commands.getAppSettings()).rejects.toBeInstanceOf(Error);
    });

    it("resolves infallible commands with the value itself", async () => {
        await expect(commands.cancelOperation()).resolves.toBeNull();
        await expect(commands.isUpdateChecksLocked()).resolves.toBe(false);
        core.scenario.refuse = { is_portable: "not permitted" };
        await expect(commands.isPortable()).rejects.toBe("not permitted");
    });
});

describe("events", () => {
    it("runs a once handler a single time even for two quick emits", async () => {
        const handler = vi.fn();
        await once("model-state-changed", handler);
        core.emit("model-state-changed", { event_type: "loaded" });
        core.emit("model-state-changed", { event_type: "loaded" });
        expect(handler).toHaveBeenCalledTimes(1);
        await Promise.resolve();
        expect(core.listenerCount("model-state-changed")).toBe(0);
    });

    it("stops delivery at unlisten, before the core has acknowledged it", async () => {
        const handler = vi.fn();
        core.scenario.delayMs = { "plugin:event|unlisten": 50 };
        const unlisten = await listen("settings-changed", handler);
        core.emit("settings-changed", { setting: "theme" });
        unlisten();
        core.emit("settings-changed", { setting: "theme" });
        expect(handler).toHaveBeenCalledTimes(1);
    });

    it("listens through a typed entry by its kebab-case name with the Any target", async () => {
        const handler = vi.fn();
        await events.transcriptionJob.listen(handler);
        expect(core.callsOf("plugin:event|listen").at(-1)).toMatchObject({
            event: "transcription-job",
            target: { kind: "Any" },
        });
        core.emit("transcription-job", { entry_id: 4, status: { state: "running", percent: 10 } });
        expect(handler.mock.calls[0][0].payload).toEqual({ entry_id: 4, status: { state: "running", percent: 10 } });
    });

    it("takes a label text as an AnyLabel target", async () => {
        await listen("mic-level", () => undefined, { target: "recording_overlay" });
        expect(core.callsOf("plugin:event|listen").at(-1)?.target).toEqual({
            kind: "AnyLabel",
            label: "recording_overlay",
        });
    });
});

describe("channels", () => {
    it("delivers messages in the core's order and releases the callback at the end", () => {
        const received: string[] = [];
        const channel = new Channel<string>((m) => received.push(m));
        expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
        core.deliver(channel.id, { index: 1, message: "b" });
        core.deliver(channel.id, { index: 0, message: "a" });
        core.deliver(channel.id, { index: 2, end: true });
        core.deliver(channel.id, { index: 2, message: "late" });
        expect(received).toEqual(["a", "b"]);
    });

    it("waits for missing messages before an early end marker", () => {
        const received: number[] = [];
        const channel = new Channel<number>((m) => received.push(m));
        core.deliver(channel.id, { index: 2, end: true });
        core.deliver(channel.id, { index: 1, message: 1 });
        core.deliver(channel.id, { index: 0, message: 0 });
        core.deliver(channel.id, { index: 3, message: 3 });
        expect(received).toEqual([0, 1]);
    });
});
