// A fresh installation's first dictations on KDE Plasma's own components, with the default settings as
// the application chooses them there: a headless KWin (tests/desktop/with_kwin) with its built-in
// kglobalaccel, and xdg-desktop-portal with its KDE back end, all stock. The seat's keyboard is one that
// KDE's RemoteDesktop portal grants the test (the headless seat has none), so its keys go through KWin's
// input as a real keyboard's would. KDE Plasma 5's GlobalShortcuts binds no key for the application: it
// answers with no shortcuts and opens its shortcut settings for the user; the application must say so.
// A dictation is then started and stopped as a KDE user's own shortcut would, by a second launch with
// --toggle-transcription. Each goes into a Wayland GTK entry, a Wayland Qt entry and xterm
// through XWayland; what arrived
// is read from the target itself. Each prints "# arrived kde target settings -> words, ms from release".
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { DICTATION_OUTCOME, makeDataFolder, onJsonLines, RealApp, SENTENCE, sleep, TINY_FILE, TINY_ID, until, wholeText, wordErrors } from "./app_harness.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";
import { gtkEntry, NotificationDouble, qtEntry, xterm } from "./targets.mjs";
import { activate, waitForWindow } from "./x11.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const desktopTools = join(here, "../desktop");
const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)";

// X keysyms of the keys the shortcuts are made of.
const KEYSYMS = { ctrl: 0xffe3, option: 0xffe9, alt: 0xffe9, shift: 0xffe1, command: 0xffeb, super: 0xffeb, space: 0x20, escape: 0xff1b };

let app;
let pulse;
let keyboard;
let notices;
let failed = false;
let chosen;
let heldAtStart;
let openedAtStart;
const heldWhileRecording = [];

// The global shortcuts kglobalaccel (inside KWin) holds, by component and action.
const heldShortcuts = () => JSON.parse(execFileSync("/usr/bin/python3", [join(desktopTools, "kglobalaccel_shortcuts.py")], { encoding: "utf8" }));
const actionsHeld = (held) => Object.values(held).flatMap((actions) => Object.entries(actions).filter(([, a]) => a.keys.some((k) => k !== 0)).map(([id]) => id));

// What the desktop opened for the user (with_kwin records it: System Settings is not installed).
const opened = () => {
    const file = join(process.env.XDG_RUNTIME_DIR ?? "", "opened-urls");
    return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
};

// What a KDE user's own shortcut runs: a second launch that hands the toggle to the running instance.
const toggle = () => execFileSync(process.env.SONVERA_PROGRAM, ["--toggle-transcription"], { stdio: "ignore", timeout: 60000 });

class PortalKeyboard {
    constructor() {
        this.records = [];
        this.process = spawn("/usr/bin/python3", [join(desktopTools, "portal_keyboard.py")], { stdio: ["pipe", "pipe", "inherit"] });
        onJsonLines(this.process.stdout, (record) => this.records.push(record));
    }
    find(key) {
        return this.records.find((r) => key in r);
    }
    async send(line) {
        const done = this.records.filter((r) => "done" in r).length;
        this.process.stdin.write(`${line}\n`);
        await until(() => this.records.filter((r) => "done" in r).length > done, 10000, `the keyboard did "${line}"`);
    }
    async chord(keys, pressed) {
        const syms = keys.split("+").map((k) => KEYSYMS[k] ?? k.codePointAt(0));
        for (const sym of pressed ? syms : syms.reverse()) await this.send(`${pressed ? "down" : "up"} ${sym}`);
    }
    stop() {
        this.process.stdin.end();
        this.process.kill();
    }
}

before(async () => {
    if (missing) return;
    notices = new NotificationDouble();
    await notices.ready();
    keyboard = new PortalKeyboard();
    await until(() => keyboard.find("ready") || keyboard.find("refused"), 60000, "KDE's portal answers for the keyboard");
    assert.ok(keyboard.find("ready"), `KDE's portal granted the keyboard: ${JSON.stringify(keyboard.records)}`);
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
    await app.invoke("initialize_input_simulator", {});
    await app.waitForLog("Shortcuts initialized successfully", 60000);
    await app.recordEvents(DICTATION_OUTCOME);
    const s = app.settings();
    chosen = { overlay: s.overlay_style, paste: s.paste_method, typing: s.typing_tool, shortcut: s.bindings.transcribe.current_binding };
    await until(() => app.count("Portal shortcut 'transcribe' bound") + app.count("took shortcut 'transcribe' without a key") > 0, 60000, "KDE's portal answers the binding");
    heldAtStart = heldShortcuts();
    openedAtStart = opened();
    console.log(`# KDE opened for the user: ${JSON.stringify(openedAtStart)}`);
});

after(async () => {
    keyboard?.stop();
    notices?.stop();
    try {
        await app?.stop(failed);
    } finally {
        await pulse?.stop();
    }
});

// One push-to-talk dictation into `target`; what arrived, how long after the release, and whether the
// target kept the keyboard focus all along.
async function dictateInto(name, target) {
    // KWin's focus-stealing prevention keeps a later window from taking the focus by itself once the
    // user has typed elsewhere: the X terminal is activated as the task manager would.
    if (name === "terminal") activate(await waitForWindow(target.title));
    await until(() => target.focused(), 30000, `${name} has the keyboard focus`);
    const accepted = app.count("Recording request accepted");
    const ready = app.count("recording is ready");
    const outcomes = (await app.events(DICTATION_OUTCOME)).length;
    toggle();
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000, ready);
    heldWhileRecording.push(actionsHeld(heldShortcuts()));
    pulse.say(speechPcm(SENTENCE));
    await pulse.drained();
    await sleep(1000);
    const keptFocus = target.focused();
    toggle();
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
    console.log(
        `# arrived kde ${name} overlay=${chosen.overlay} paste=${chosen.paste} typing=${chosen.typing} shortcut=${chosen.shortcut} -> ${JSON.stringify(text)} (${errors} word errors), ${ms} ms from release`,
    );
    return { text, errors, keptFocus: keptFocus && target.focused() };
}

describe("a fresh installation's first dictation on KDE Plasma (KWin and KDE's portal)", { skip: missing, timeout: 1500000 }, () => {
    it("grants the test's keyboard through KDE's RemoteDesktop", () => {
        assert.ok(keyboard.find("ready"));
    });

    it("tells the user truthfully what KDE's GlobalShortcuts did with the shortcut", () => {
        const held = actionsHeld(heldAtStart);
        if (app.count("Portal shortcut 'transcribe' bound") > 0) {
            assert.ok(held.includes("transcribe"), `kglobalaccel holds the dictation shortcut: ${JSON.stringify(heldAtStart)}`);
            return;
        }
        // KDE Plasma 5: nothing held, and the user sent to the shortcut settings to pick the key.
        assert.ok(!held.includes("transcribe"), JSON.stringify(heldAtStart));
        assert.ok(openedAtStart.some((url) => url.startsWith("systemsettings://kcm_keys/")), JSON.stringify(openedAtStart));
        const told = notices.notices().find((n) => n.summary === "Sonvera's shortcut is not bound");
        assert.ok(told, JSON.stringify(notices.notices()));
        assert.match(told.body, /Ctrl\+Alt\+Space was asked for/);
        assert.match(told.body, /System Settings, Shortcuts/);
    });

    it("lands in a GTK entry, a Qt entry and xterm, each keeping the focus", async () => {
        failed = true;
        const results = {};
        for (const [name, make] of [["gtk", gtkEntry], ["qt", qtEntry], ["terminal", xterm]]) {
            const target = make();
            try {
                results[name] = await dictateInto(name, target);
            } finally {
                target.stop();
            }
            await sleep(500);
        }
        for (const [name, { text, errors, keptFocus }] of Object.entries(results)) {
            assert.ok(errors <= 2, `${name} received the sentence (${JSON.stringify(text)})`);
            assert.ok(keptFocus, `${name} kept the keyboard focus while recording`);
        }
        assert.doesNotMatch(app.log(), /Notice for the user: Your dictation did not arrive/);
        assert.ok(!notices.notices().some((n) => n.summary === "Your dictation did not arrive"), JSON.stringify(notices.notices()));
        // Once: a binding while recording would have KDE open its settings page at every dictation.
        assert.deepEqual(opened(), openedAtStart, "KDE was asked to bind nothing more");
        failed = false;
    });

    it("leaves Escape to the other applications while not recording", () => {
        assert.ok(heldWhileRecording.length >= 1, "a recording was seen");
        console.log(`# kglobalaccel held while recording: ${JSON.stringify(heldWhileRecording)}`);
        assert.ok(!actionsHeld(heldAtStart).includes("cancel"), JSON.stringify(heldAtStart));
        assert.ok(!actionsHeld(heldShortcuts()).includes("cancel"), JSON.stringify(heldShortcuts()));
    });

    it("says what it chose for this desktop", () => {
        const said = notices.notices().find((n) => n.summary === "Sonvera chose settings for this desktop");
        assert.ok(said, JSON.stringify(notices.notices()));
        assert.match(said.body, /The shortcut is Ctrl\+Alt\+Space/);
    });
});
