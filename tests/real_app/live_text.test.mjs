// The overlay's live text in a real dictation with a model that streams. No trained streaming model is
// installable here, so the small streaming Moonshine model with random weights is installed as a custom
// model: its words mean nothing, but they travel the whole road, from the recording through the
// worker's stream to the overlay's page and, once the shortcut is released, into the front application.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { EntryClient, makeDataFolder, RealApp, until } from "./app_harness.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";
import { overlayMeter } from "./overlay_meter.mjs";
import { activate, freeTheShortcut, keyDown, keyUp, waitForWindow } from "./x11.mjs";

const writer = process.env.SONVERA_STREAMING_MODEL_WRITER ?? "";
const missing = !existsSync(writer) && "the streaming model writer is not built";
const MODEL_ID = "random-streaming-moonshine";
const SHORTCUT = "alt+space";
// Short, so that the slow random model finishes the stream soon after the key is released.
const PHRASE = "Thank you.";

let app;
let pulse;
let client;
let failed = false;
// What the dictation left: the last live update the overlay's page received and the typed text.
let lastUpdate;
let typedText;

// Keeps, in the overlay's page, every stream text event it receives, in order.
async function recordStream(session) {
    await overlayMeter(session);
    const handles = await session.windows();
    for (const handle of handles) {
        await session.switchTo(handle);
        if ((await session.script("return location.pathname;")).includes("overlay")) {
            await session.script(`
                if (!window.__streamSeen) {
                    window.__streamSeen = [];
                    const deliver = window.__SONVERA_IPC_CALLBACK__;
                    window.__SONVERA_IPC_CALLBACK__ = (id, data) => {
                        if (data?.event === "stream-text-event") window.__streamSeen.push(data.payload);
                        return deliver(id, data);
                    };
                }`);
            const read = () => session.script("return window.__streamSeen;");
            await session.switchTo(handles.find((h) => h !== handle) ?? handles[0]);
            return async () => {
                await session.switchTo(handle);
                try {
                    return await read();
                } finally {
                    await session.switchTo(handles.find((h) => h !== handle) ?? handles[0]);
                }
            };
        }
    }
    throw new Error("the overlay's page is not among the session's windows");
}

before(async () => {
    if (missing) return;
    const folder = makeDataFolder({
        settings: {
            onboarding_completed: true,
            show_whats_new_on_update: false,
            selected_model: MODEL_ID,
            spoken_languages: ["en"],
            log_level: "debug",
            audio_feedback: false,
        },
    });
    execFileSync(writer, [join(folder.app, "models", `${MODEL_ID}.gguf`)]);
    await freeTheShortcut();
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start();
    await app.waitForLog("Shortcuts initialized successfully", 60000);
    client = new EntryClient();
    activate(await waitForWindow("text entry client"));
    await until(() => client.has("focus"), 20000, "the client's entry has the keyboard focus");
});

after(async () => {
    client?.stop();
    try {
        await app?.stop(failed);
    } finally {
        await pulse?.stop();
    }
});

it("shows the stream's text in the overlay while recording and types the stream's final text", { skip: missing, timeout: 840000 }, async () => {
    try {
        const streamed = await recordStream(app.session);
        const accepted = app.count("Recording request accepted");
        keyDown(SHORTCUT);
        await app.waitForLog("Recording request accepted", 10000, accepted);
        pulse.say(speechPcm(PHRASE));
        await pulse.drained();
        // The key stays down until the overlay shows the stream's text: on a busy machine the random
        // model's first update can take a while, and the text must arrive while recording.
        const shown = await until(async () => (await overlayMeter(app.session))?.liveText?.trim(), 300000, "the overlay shows live text");
        keyUp(SHORTCUT);
        const typed = await until(async () => (await client.text()).trim(), 600000, "the client receives text");
        const events = await streamed();
        const last = events.at(-1);
        console.log(`# overlay showed "${shown}"; ${events.length} stream updates, the last "${last?.committed}" + "${last?.tentative}"; typed "${typed}"`);

        // The model's pieces are "w" and a number, besides its special pieces ("<pad>"), which its random
        // weights pick now and then: the text on both ends is this model's.
        const pieces = (text) => text.split(/\s+/).filter(Boolean);
        const piece = /^(?:w\d+|<[a-z_]+>)+$/;
        assert.ok(pieces(shown).every((word) => piece.test(word)), `the overlay shows the model's pieces (${shown})`);
        assert.ok(events.some((e) => `${e.committed}${e.tentative}`.trim() !== ""), "the overlay's page received the stream's text");
        assert.ok(pieces(typed).length > 0 && pieces(typed).every((word) => piece.test(word)), `the stream's final text is typed (${typed})`);
        const [entry] = await app.historyEntries();
        assert.equal(entry?.transcription_text.trim(), typed, "the history keeps the typed text");
        lastUpdate = last;
        typedText = typed;
    } catch (fault) {
        failed = true;
        console.error(app.log().split("\n").filter((line) => /live|stream|Transcri/i.test(line)).slice(-60).join("\n"));
        throw fault;
    }
});

// The committed part of a live update is never taken back, so the delivered text starts with it, even
// when the final pass over the whole recording words that start otherwise (this random model often does).
it("types a text that begins with the stream's committed text", { skip: missing }, () => {
    assert.ok(lastUpdate && typedText !== undefined, "the dictation ran");
    const committed = lastUpdate.committed.trim();
    assert.ok(typedText.startsWith(committed), `"${typedText}" begins with "${committed}"`);
});

