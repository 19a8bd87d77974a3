// A fresh installation's first dictations on a stock desktop, with the default settings as the
// application chooses them there and the desktop's own key bindings: the data folder holds only the
// trained model (as the onboarding's download leaves it), the onboarding's own commands select it and
// finish, and the shortcut is held as the user would hold it. Each dictation goes into a GTK entry, a
// Qt entry and a terminal (xterm on X11, foot on Wayland); what arrived is read from the target itself.
//
// SONVERA_FIRST_DESKTOP names the desktop the wrapper started: "openbox" (stock configuration, which
// binds Alt+Space to its window menu), "xfwm4" (stock, the same), "sway" (with the GlobalShortcuts
// portal double) or "mutter" (GNOME's compositor with XWayland, the portal double with RemoteDesktop).
// Each dictation prints a line "# arrived desktop target settings -> words, ms from release".
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DICTATION_OUTCOME, makeDataFolder, RealApp, SENTENCE, sleep, TINY_FILE, TINY_ID, until, wholeText, wordErrors } from "./app_harness.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";
import { PortalDouble } from "./portal_double.mjs";
import { foot, gtkEntry, NotificationDouble, qtEntry, xterm } from "./targets.mjs";
import { activate, keyDown, keyUp, waitForWindow } from "./x11.mjs";

const desktop = process.env.SONVERA_FIRST_DESKTOP ?? "openbox";
const wayland = desktop === "sway" || desktop === "mutter";
const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)";

let app;
let pulse;
let portal;
let notices;
let failed = false;
let chosen;

// The combination as xdotool names its keys.
const xdotoolChord = (keys) => keys.replace(/option/g, "alt").replace(/command/g, "super");

before(async () => {
    if (missing) return;
    notices = new NotificationDouble();
    await notices.ready();
    if (wayland) {
        portal = new PortalDouble(desktop === "mutter" ? ["--remote-desktop"] : []);
        await until(() => portal.find("ready"), 20000, "the portal double owns its name");
    }
    const folder = makeDataFolder({ cache, models: [TINY_FILE] });
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start();
    // What the onboarding does at its end: the downloaded model selected, the onboarding completed, and
    // the pages' start (shortcuts and the input simulator).
    for (const [command, args] of [["set_active_model", { modelId: TINY_ID }], ["complete_onboarding", {}], ["initialize_shortcuts", {}]]) {
        const answer = command === "set_active_model" ? await app.chooseModel(args.modelId) : await app.invoke(command, args);
        assert.ok(!("error" in answer), `${command}: ${answer.error}`);
    }
    // Without an X display (Sway here) there is no X11 synthesiser; the page logs that and goes on.
    await app.invoke("initialize_input_simulator", {});
    await app.waitForLog("Shortcuts initialized successfully", 60000);
    await app.recordEvents(DICTATION_OUTCOME);
    const s = app.settings();
    chosen = { overlay: s.overlay_style, paste: s.paste_method, shortcut: s.bindings.transcribe.current_binding };
    if (desktop === "mutter") {
        // A headless Mutter's seat has a keyboard only after a first key event.
        portal.send("wake");
        await until(() => portal.find("awake"), 20000, "the seat has a keyboard");
    }
    if (wayland) await app.waitForLog("Portal shortcut 'transcribe' bound", 60000);
});

after(async () => {
    portal?.stop();
    notices?.stop();
    try {
        await app?.stop(failed);
    } finally {
        await pulse?.stop();
    }
});

async function press() {
    if (wayland) portal.send("activate transcribe");
    else keyDown(xdotoolChord(chosen.shortcut));
}
async function release() {
    if (wayland) portal.send("deactivate transcribe");
    else keyUp(xdotoolChord(chosen.shortcut));
}

// One push-to-talk dictation into `target`; what arrived and how long after the release.
async function dictateInto(name, target) {
    if (!wayland) activate(await waitForWindow(target.title));
    await until(() => target.focused(), 30000, `${name} has the keyboard focus`);
    const accepted = app.count("Recording request accepted");
    const ready = app.count("recording is ready");
    const outcomes = (await app.events(DICTATION_OUTCOME)).length;
    await press();
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000, ready);
    pulse.say(speechPcm(SENTENCE));
    await pulse.drained();
    await sleep(1000);
    await release();
    const released = Date.now();
    // It arrived when it first read as it stays.
    const { text, since } = await wholeText(
        () => target.text(),
        async () => (await app.events(DICTATION_OUTCOME)).length > outcomes,
        300000,
        `${name} receives the text`,
    );
    const ms = since - released;
    const errors = wordErrors(SENTENCE, text);
    console.log(`# arrived ${desktop} ${name} overlay=${chosen.overlay} paste=${chosen.paste} shortcut=${chosen.shortcut} -> ${JSON.stringify(text)} (${errors} word errors), ${ms} ms from release`);
    return { text, errors };
}

describe(`a fresh installation's first dictation on ${desktop}`, { skip: missing, timeout: 1500000 }, () => {
    it("lands in a GTK entry, a Qt entry and a terminal with the defaults chosen for this desktop", async () => {
        failed = true;
        const results = {};
        for (const [name, make] of [["gtk", gtkEntry], ["qt", qtEntry], ["terminal", wayland ? foot : xterm]]) {
            const target = make();
            try {
                results[name] = await dictateInto(name, target);
            } finally {
                target.stop();
            }
            await sleep(500);
        }
        for (const [name, { text, errors }] of Object.entries(results))
            assert.ok(errors <= 2, `${name} received the sentence (${JSON.stringify(text)})`);
        assert.doesNotMatch(app.log(), /Notice for the user: Your dictation did not arrive/);
        assert.ok(!notices.notices().some((n) => n.summary === "Your dictation did not arrive"), JSON.stringify(notices.notices()));
        failed = false;
    });

    it("says what it chose for this desktop", () => {
        const said = notices.notices().find((n) => n.summary === "Sonvera chose settings for this desktop");
        assert.ok(said, JSON.stringify(notices.notices()));
        if (chosen.shortcut !== "option+space") assert.match(said.body, /The shortcut is Ctrl\+Alt\+Space/);
    });

    it("binds the cancel shortcut through the portal only while recording", { skip: !wayland && "X11 grabs it while recording" }, () => {
        const bound = portal.records.filter((r) => "bound" in r).map((r) => r.bound.map(([id]) => id));
        assert.ok(!bound[0].includes("cancel"), `the start-up binding leaves Escape alone: ${JSON.stringify(bound)}`);
        assert.ok(bound.slice(1).some((ids) => ids.length === 1 && ids[0] === "cancel"), `bound while recording: ${JSON.stringify(bound)}`);
        assert.ok(portal.records.filter((r) => "closed" in r).length >= 3, "and let go after each dictation");
    });
});
