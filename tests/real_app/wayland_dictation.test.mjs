// A dictation in the real application inside a headless Sway: the shortcut is held through the desktop
// portal's GlobalShortcuts interface (a portal double on the private session bus: Activated while held,
// Deactivated at release), the speech goes into a private sound server's microphone, and the text lands
// in a Wayland-native GTK entry through wtype, while the recording overlay (a layer surface) shows and
// leaves the keyboard focus with the entry.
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
    portal = new PortalDouble();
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
            // GTK 3 entries miss a virtual keyboard's paste chord; typing reaches them.
            paste_method: "direct",
            // The overlay shows while recording: as a layer surface it must leave the focus to the entry.
            overlay_style: "minimal",
        },
    });
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start();
    await app.waitForLog("Shortcuts initialized successfully", 60000);
    client = new EntryClient();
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

describe("a dictation on Wayland", { skip: missing, timeout: 800000 }, () => {
    it("binds the shortcuts through the portal and types what was said while the shortcut was held", async () => {
        failed = true;
        assert.match(app.log(), /Desktop session: Wayland session \(wlroots compositor\)/);
        const bound = await until(() => portal.find("bound"), 60000, "the application binds its shortcuts");
        assert.ok(bound.bound.some(([id, trigger]) => id === "transcribe" && trigger === "ALT+space"), JSON.stringify(bound));
        await app.waitForLog("Portal shortcut 'transcribe' bound", 20000);

        const accepted = app.count("Recording request accepted");
        const ready = app.count("recording is ready");
        const start = client.records.length;
        portal.send("activate transcribe");
        await app.waitForLog("Recording request accepted", 10000, accepted);
        await app.waitForLog("recording is ready", 10000, ready);
        pulse.say(speechPcm(SENTENCE));
        await pulse.drained();
        await sleep(1000);
        // The overlay has shown for seconds by now; the client's answer comes after any focus change it saw.
        await client.text();
        const recording = client.records.slice(start);
        // wtype's new virtual keyboard makes Sway send the entry a leave and an enter before it types; while
        // recording, nothing may take the focus.
        assert.ok(
            !recording.some((r) => "focus_lost" in r),
            `the entry kept the keyboard focus while the overlay showed: ${JSON.stringify(recording)}`,
        );
        portal.send("deactivate transcribe");

        // The typing tool sends one character at a time: the text is whole once it stops changing.
        let last = "";
        const typed = await until(
            async () => {
                const now = (await client.text()).trim();
                const whole = now !== "" && now === last;
                last = now;
                if (!whole) await sleep(500);
                return whole ? now : undefined;
            },
            400000,
            "the client receives the whole text",
        );
        assert.ok(wordErrors(SENTENCE, typed) <= 2, `the text is the sentence (${typed})`);
        assert.match(app.log(), /Typing roads: wtype/);
        assert.match(app.log(), /The recording overlay is a layer surface/);
        assert.match(app.log(), /overlay '\w+': set_size=/, "the overlay showed while recording");
        failed = false;
    });
});
