// A dictation in the real application inside a headless Mutter (GNOME's compositor) running XWayland:
// Mutter offers neither the virtual-keyboard nor the data-control protocol, so the shortcut comes through
// the desktop portal's GlobalShortcuts interface and the text through the paste: on XWayland's clipboard,
// which Mutter hands to the Wayland-native GTK entry, with Ctrl+V sent through the portal's RemoteDesktop
// keyboard (a portal double forwarding to Mutter's own remote-desktop service).
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { EntryClient, makeDataFolder, RealApp, SENTENCE, sleep, TINY_FILE, TINY_ID, until, wordErrors } from "./app_harness.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";
import { PortalDouble } from "./portal_double.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)";

let app;
let pulse;
let portal;
let client;
let failed = false;

before(async () => {
    if (missing) return;
    portal = new PortalDouble(["--remote-desktop"]);
    await until(() => portal.find("ready"), 20000, "the portal double owns its name");
    const folder = makeDataFolder({
        cache,
        models: [TINY_FILE],
        settings: {
            onboarding_completed: true,
            show_whats_new_on_update: false,
            start_hidden: true,
            selected_model: TINY_ID,
            spoken_languages: ["en"],
            log_level: "debug",
            audio_feedback: false,
            paste_method: "ctrl_v",
            clipboard_handling: "dont_modify",
            // Without a layer shell the overlay is an ordinary window, which Mutter may give the focus.
            overlay_style: "none",
        },
    });
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start();
    await app.waitForLog("Shortcuts initialized successfully", 60000);
    client = new EntryClient();
    // A headless Mutter's seat has a keyboard only after a first key event.
    portal.send("wake");
    await until(() => portal.find("awake"), 20000, "the seat has a keyboard");
    await until(() => client.has("focus"), 20000, "the client's entry has the keyboard focus");
});

after(async () => {
    client?.stop();
    portal?.stop();
    try {
        await app?.stop(failed);
    } finally {
        await pulse?.stop();
    }
});

describe("a dictation on GNOME", { skip: missing, timeout: 800000 }, () => {
    it("pastes what was said through XWayland's clipboard and the portal's keyboard", async () => {
        failed = true;
        assert.match(app.log(), /Desktop session: Wayland session \(GNOME compositor, with XWayland\).*RemoteDesktop portal/);
        await until(() => portal.find("bound"), 60000, "the application binds its shortcuts");
        await app.waitForLog("Portal shortcut 'transcribe' bound", 20000);

        const accepted = app.count("Recording request accepted");
        const ready = app.count("recording is ready");
        portal.send("activate transcribe");
        await app.waitForLog("Recording request accepted", 10000, accepted);
        await app.waitForLog("recording is ready", 10000, ready);
        pulse.say(speechPcm(SENTENCE));
        await pulse.drained();
        await sleep(1000);
        portal.send("deactivate transcribe");

        const typed = await until(
            async () => {
                const now = (await client.text()).trim();
                if (now === "") await sleep(500);
                return now || undefined;
            },
            400000,
            "the client receives the text",
        );
        assert.ok(wordErrors(SENTENCE, typed) <= 2, `the text is the sentence (${typed})`);
        assert.match(app.log(), /Typing roads: remote_desktop/);
        assert.match(app.log(), /Pasting through the XWayland clipboard/);
        assert.ok(portal.find("started"), "the portal's keyboard session started");
        failed = false;
    });
});
