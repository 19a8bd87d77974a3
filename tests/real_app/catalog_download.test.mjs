// A catalog model made on the user's machine, in the real application window on a fresh data folder:
// the onboarding's model step downloads Whisper Tiny EN from a hub on the loopback interface that serves
// its maker's checkpoint (random weights in the maker's layout), the application converts it, selects
// it and transcribes a dictation with it. The words are the random model's: the road is checked, not them.
import assert from "node:assert/strict";
import { existsSync, lstatSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { makeDataFolder, RealApp, SENTENCE, sleep, until } from "./app_harness.mjs";
import { speechPcm, startPulse } from "./dictation_audio.mjs";
import { startMakerHub, WHISPER_MAKER, writeWhisperCheckpoint } from "./maker_checkpoint.mjs";
import { activate, freeTheShortcut, keyDown, keyUp, waitForWindow } from "./x11.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
// Set-up keeps Whisper tiny.en's sources beside the trained models; its tokenizer is the real one.
const tokenizer = join(cache, "..", "ct2", "whisper-tiny.en", "tokenizer.json");
const missing = !existsSync(tokenizer) && "Whisper tiny.en's tokenizer is not in the cache (scripts/setup)";
const SHORTCUT = "alt+space";
const { repository: MAKER, commit: COMMIT, modelId: MODEL_ID } = WHISPER_MAKER;

let app;
let pulse;
let hub;
let folder;
let finished = false;

before(async () => {
    if (missing) return;
    folder = makeDataFolder({});
    const checkpoint = join(folder.scratch, "maker");
    writeWhisperCheckpoint(checkpoint, tokenizer);
    hub = await startMakerHub(folder.scratch, checkpoint);
    await freeTheShortcut();
    pulse = await startPulse();
    app = new RealApp(folder);
    await app.start({ HF_ENDPOINT: `http://127.0.0.1:${hub.port}` });
});

after(async () => {
    try {
        await app?.stop(!finished);
    } finally {
        await pulse?.stop();
        hub?.child.kill();
    }
});

const clickButton = (session, name) =>
    session.waitFor(
        `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(name)} && !b.disabled);
         if (!b) return false; b.click(); return true;`,
        60000,
    );
const heading = (session, text, timeoutMs = 30000) =>
    session.waitFor(`return [...document.querySelectorAll("h1, h2")].some((h) => h.textContent.includes(${JSON.stringify(text)}));`, timeoutMs);

it("downloads a catalog model's maker checkpoint, converts it, selects it and dictates with it", { skip: missing, timeout: 600000 }, async () => {
    const session = app.session;
    await heading(session, "Speak instead of typing, in any app", 60000);
    const mainWindow = await waitForWindow("Sonvera");
    await clickButton(session, "Continue");

    await session.waitFor(`return document.querySelector('[data-card="large"]') !== null;`, 60000);
    await session.waitFor(
        `const b = [...document.querySelectorAll("button")].find((b) => /^Show all \\d+ models$/.test(b.textContent.trim())); if (!b) return false; b.click(); return true;`,
    );
    await session.waitFor(`const r = document.querySelector('[data-row-id="whisper-tiny.en"]'); if (!r) return false; r.click(); return true;`);
    await session.waitFor(`const b = document.querySelector("button.onboarding-primary"); return b && /^Download /.test(b.textContent.trim());`);
    await session.script(`document.querySelector("button.onboarding-primary").click();`);

    await heading(session, "Talk in any app, with one shortcut");
    await session.waitFor(`return document.querySelector('[data-testid="download-status"]')?.textContent.includes("is ready");`, 180000);
    await until(() => app.settings().selected_model === MODEL_ID, 30000, "the converted model is selected");

    // The maker's files in the hub cache as the hub's client keeps them; our file in the models folder.
    const snapshot = join(folder.scratch, "hf", "hub", "models--openai--whisper-tiny.en", "snapshots", COMMIT);
    for (const name of ["config.json", "generation_config.json", "tokenizer.json", "model.safetensors"])
        assert.ok(lstatSync(join(snapshot, name)).isSymbolicLink(), `${name} is linked from the snapshot`);
    const models = readdirSync(join(folder.app, "models"));
    assert.deepEqual(models, ["whisper-tiny.en-Q8_0.gguf"], "only the converted file, no partial");
    const requests = await hub.log();
    assert.ok(requests.some((r) => r.path.startsWith(`/${MAKER}/resolve/${COMMIT}/model.safetensors`)), "the pinned commit is asked for");

    // A dictation with the real shortcut, transcribed by the converted model.
    await clickButton(session, "Try it yourself");
    await heading(session, "Give it a try!");
    activate(mainWindow);
    await app.waitForLog("Shortcuts initialized successfully", 30000);
    const accepted = app.count("Recording request accepted");
    keyDown(SHORTCUT);
    await app.waitForLog("Recording request accepted", 10000, accepted);
    await app.waitForLog("recording is ready", 10000);
    pulse.say(speechPcm(SENTENCE));
    await pulse.drained();
    await sleep(400);
    keyUp(SHORTCUT);
    const entries = await until(async () => {
        const found = await app.historyEntries();
        return found.length > 0 && found;
    }, 240000, "the dictation reaches the history");
    assert.equal(entries.length, 1);
    assert.equal(typeof entries[0].transcription_text, "string");
    assert.ok(!app.log().includes("Failed to load model"), "the converted model loads for the dictation");
    finished = true;
});
