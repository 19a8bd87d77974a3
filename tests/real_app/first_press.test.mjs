// The first presses of the shortcut on a stock openbox, where the answer must reach the user and not
// only the log: a fresh installation without a model, and a stored shortcut that the window manager
// holds (openbox's stock configuration opens its window menu on Alt+Space). What the user was told is
// read from a notification server double.
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { makeDataFolder, RealApp, sleep, until } from "./app_harness.mjs";
import { NotificationDouble } from "./targets.mjs";
import { keyDown, keyUp } from "./x11.mjs";

const notices = new NotificationDouble();
let app;
let failed = false;

after(async () => {
    notices.stop();
    await app?.stop(failed);
});

async function started(folder, extraEnv = {}) {
    await notices.ready();
    app = new RealApp(folder);
    await app.start(extraEnv);
    for (const command of ["complete_onboarding", "initialize_shortcuts"]) {
        const answer = await app.invoke(command, {});
        assert.ok(!("error" in answer), `${command}: ${answer.error}`);
    }
    await app.waitForLog("Shortcuts initialized successfully", 60000);
}

const told = (summary) => until(() => notices.notices().find((n) => n.summary === summary), 30000, `the notice "${summary}"`);

describe("the first presses on a stock openbox", { timeout: 600000 }, () => {
    it("tells a fresh installation without a model what to do, with no nameless model error", async () => {
        failed = true;
        await started(makeDataFolder());
        const keys = app.settings().bindings.transcribe.current_binding.replace(/option/g, "alt");
        keyDown(keys);
        await sleep(500);
        keyUp(keys);
        const notice = await told("Sonvera has no speech model yet");
        assert.match(notice.body, /Models page/);
        assert.doesNotMatch(app.log(), /Model not found: \s*$/m);
        await app.stop(false);
        app = undefined;
        failed = false;
    });

    it("asks for another shortcut when the window manager holds the stored one", async () => {
        failed = true;
        const transcribe = {
            id: "transcribe",
            name: "Transcribe",
            description: "Converts your speech into text.",
            default_binding: "option+space",
            current_binding: "option+space",
        };
        // A runtime folder of its own: the first run's single-instance socket may outlive it a while.
        const runtime = mkdtempSync(join(tmpdir(), "sonvera-runtime-"));
        chmodSync(runtime, 0o700);
        await started(makeDataFolder({ settings: { onboarding_completed: true, bindings: { transcribe } } }), { XDG_RUNTIME_DIR: runtime });
        const notice = await told("Another application holds Alt+Space");
        assert.match(notice.body, /Pick another shortcut/);
        failed = false;
    });
});
