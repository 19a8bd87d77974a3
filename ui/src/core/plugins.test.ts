import { afterEach, describe, expect, it } from "vitest";
import { installFakeCore } from "../../tests/fake-core/fakeCore";
import { checkForUpdate, openUrl, readFile, type DownloadEvent } from "./plugins";

afterEach(() => {
    delete window.__SONVERA_IPC__;
});

describe("host services", () => {
    it("opens a link with the default handler unless another is named", async () => {
        const core = installFakeCore(window, {}, {}, { "plugin:opener|open_url": () => null });
        await openUrl("https://example.org/docs");
        await openUrl("https://example.org/docs", "firefox");
        expect(core.callsOf("plugin:opener|open_url")).toEqual([
            { url: "https://example.org/docs" },
            { url: "https://example.org/docs", with: "firefox" },
        ]);
    });

    it("reads a file's bytes from the host's number list", async () => {
        installFakeCore(window, {}, {}, { "plugin:fs|read_file": () => [82, 73, 70, 70] });
        expect(await readFile("/tmp/a.wav")).toEqual(new Uint8Array([82, 73, 70, 70]));
    });

    it("installs an update through a channel and closes its handle", async () => {
        const events: DownloadEvent[] = [];
        const core = installFakeCore(window, {}, {}, {
            "plugin:updater|check": () => ({ rid: 7, currentVersion: "0.1.0", version: "0.2.0", rawJson: {} }),
            "plugin:updater|download_and_install": (args, fake) => {
                const channel = Number(String(args.onEvent).split(":")[1]);
                fake.deliver(channel, { index: 1, message: { event: "Progress", data: { chunkLength: 10 } } });
                fake.deliver(channel, { index: 0, message: { event: "Started", data: { contentLength: 10 } } });
                fake.deliver(channel, { index: 2, message: { event: "Finished" } });
                fake.deliver(channel, { index: 3, end: true });
                return null;
            },
            "plugin:resources|close": () => null,
        });
        const update = await checkForUpdate();
        expect(update?.version).toBe("0.2.0");
        await update?.downloadAndInstall((e) => events.push(e));
        await update?.close();
        expect(events.map((e) => e.event)).toEqual(["Started", "Progress", "Finished"]);
        expect(core.callsOf("plugin:updater|download_and_install")[0].rid).toBe(7);
        expect(core.callsOf("plugin:resources|close")).toEqual([{ rid: 7 }]);
    });

    it("answers null when no update exists", async () => {
        installFakeCore(window, {}, {}, { "plugin:updater|check": () => null });
        expect(await checkForUpdate()).toBeNull();
    });
});
