// Background transcription jobs in the real application on a private desktop (openbox, D-Bus, a tray
// host double, PulseAudio with a pipe source): the tray follows a file job and frees its model menu when
// the job ends, re-transcribing an entry post-processes it again through an OpenAI-compatible endpoint on
// 127.0.0.1, and a job waits while a dictation records.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { makeDataFolder, onJsonLines, RealApp, SENTENCE, TINY_FILE, TINY_ID, until, wordErrors } from "./app_harness.mjs";
import { startPulse } from "./dictation_audio.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)";
const PROMPT = "Tidy this dictation: ${output}";
const REWRITE = "Thank you kindly for helping with the project.";
const JOB_END = "Background transcription of";

// An OpenAI-compatible chat endpoint that answers every request with REWRITE and keeps the requests.
async function startEndpoint() {
    const requests = [];
    const server = createServer((request, response) => {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
            response.setHeader("Content-Type", "application/json");
            if (request.method === "POST" && request.url.endsWith("/chat/completions")) {
                requests.push(JSON.parse(body));
                response.end(JSON.stringify({ choices: [{ index: 0, message: { role: "assistant", content: REWRITE } }] }));
            } else if (request.url.endsWith("/models")) {
                response.end(JSON.stringify({ data: [{ id: "fake-model" }] }));
            } else {
                response.statusCode = 404;
                response.end("{}");
            }
        });
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { requests, url: `http://127.0.0.1:${server.address().port}/v1`, stop: () => server.close() };
}

// The tray host double: owns the watcher name, reads the registered item's menu on request and keeps
// every layout the item announces.
function startTrayHost() {
    const records = [];
    const child = spawn("/usr/bin/python3", [join(here, "../desktop/tray_host.py")], { stdio: ["pipe", "pipe", "inherit"] });
    onJsonLines(child.stdout, (record) => records.push(record));
    return {
        ready: () => until(() => records.some((r) => r.ready), 20000, "the tray host owns the watcher name"),
        async menu() {
            const asked = records.length;
            child.stdin.write("menu\n");
            await until(() => records.slice(asked).some((r) => "menu" in r), 10000, "the tray host's answer");
            return records.slice(asked).find((r) => "menu" in r).menu;
        },
        // A mark to read the announced layouts from.
        seen: () => records.length,
        layoutsSince: (mark) => records.slice(mark).filter((r) => "layout" in r).map((r) => r.layout),
        stop: () => child.stdin.end(),
    };
}

// Speech of the sentence `times` over, two seconds of silence after each, as a WAV file.
function speechFile(folder, name, times) {
    const one = join(folder, `${name}-one.wav`);
    const file = join(folder, `${name}.wav`);
    execFileSync("espeak-ng", ["-v", "en-us", "-w", one, SENTENCE]);
    execFileSync("sox", [...Array(times).fill(one), file, "rate", "16000", "pad", "0", "2"]);
    return file;
}

let app;
let pulse;
let endpoint;
let tray;
let pid;
let scratch;
let unfinished = 0;

before(async () => {
    if (missing) return;
    endpoint = await startEndpoint();
    const folder = makeDataFolder({
        cache,
        models: [TINY_FILE],
        settings: {
            onboarding_completed: true,
            show_whats_new_on_update: false,
            selected_model: TINY_ID,
            spoken_languages: ["en"],
            log_level: "debug",
            audio_feedback: false,
            paste_method: "none",
            post_process_enabled: true,
            post_process_provider_id: "custom",
            post_process_providers: [
                { id: "custom", label: "Custom", base_url: endpoint.url, allow_base_url_edit: true, models_endpoint: "/models", supports_structured_output: false, api_format: "openai" },
            ],
            post_process_models: { custom: "fake-model" },
            post_process_prompts: [{ id: "tidy", name: "Tidy", prompt: PROMPT }],
            post_process_selected_prompt_id: "tidy",
        },
    });
    scratch = folder.scratch;
    tray = startTrayHost();
    await tray.ready();
    pulse = await startPulse();
    app = new RealApp(folder);
    const pidFile = join(scratch, "app.pid");
    await app.start({ SONVERA_PID_FILE: pidFile });
    pid = Number(readFileSync(pidFile, "utf8"));
    await app.waitForLog("Signal handlers registered", 60000);
});

after(async () => {
    try {
        await app?.stop(unfinished > 0);
    } finally {
        tray?.stop();
        endpoint?.stop();
        await pulse?.stop();
    }
});

const mark = async (body) => {
    unfinished++;
    await body();
    unfinished--;
};

// A menu's "Unload Model" entry and the model submenu before it; none while the menu is another.
function modelEntriesOf(menu) {
    const at = (menu ?? []).findIndex((e) => e.label === "Unload Model");
    return at > 0 ? { unload: menu[at], models: menu[at - 1] } : null;
}

const modelEntries = async () => modelEntriesOf(await tray.menu());

async function signalApp(signal) {
    const seen = app.count(`Received ${signal}`);
    process.kill(pid, signal);
    await app.waitForLog(`Received ${signal}`, 10000, seen);
}

describe("background jobs in the real application", { skip: missing, timeout: 800000 }, () => {
    let entry;

    it("greys the tray's model menu while a file transcribes and frees it when the job ends", () =>
        mark(async () => {
            await until(async () => (await modelEntries())?.models.enabled, 60000, "the tray's model menu");
            const ends = app.count(JOB_END);
            const file = speechFile(scratch, "long", 8);
            // The greyed menu lasts only as long as the job, which may be over before a request for the
            // menu is answered; the layouts the tray announced since the job was asked for keep it.
            const since = tray.seen();
            const answer = await app.invoke("transcribe_file", { path: file });
            assert.ok(answer.ok, `the file is queued (${answer.error})`);
            entry = answer.ok;
            await until(() => tray.layoutsSince(since).some((menu) => modelEntriesOf(menu)?.models.enabled === false), 60000, "the tray shows the job: no model change meanwhile")
                .catch((fault) => {
                    const shown = tray.layoutsSince(since).map((menu) => modelEntriesOf(menu)?.models.enabled ?? "no model menu");
                    throw new Error(`${fault.message} (model menu enabled in the announced layouts: ${JSON.stringify(shown)}; job ended: ${app.count(JOB_END) > ends})`);
                });
            await app.waitForLog(JOB_END, 600000, ends);
            // The job loaded the model, which stays loaded for minutes: it may be unloaded from the tray.
            const freed = await until(async () => {
                const shown = await modelEntries();
                return shown?.models.enabled && shown;
            }, 30000, "the tray follows the end of the job");
            assert.equal(freed.unload.enabled, true, "the loaded model can be unloaded again");
        }));

    it("post-processes a re-transcribed entry again instead of clearing its rewrite", () =>
        mark(async () => {
            const done = await until(async () => (await app.historyEntries()).find((e) => e.id === entry.id && e.transcription_text), 60000, "the file's text");
            assert.match(done.transcription_text.toLowerCase(), /thank you.*project/s, "the file is heard");
            // The entry as a post-processed dictation leaves it: asked for a rewrite, with an older one.
            execFileSync("/usr/bin/python3", ["-c", `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
db.execute("UPDATE transcription_history SET post_process_requested = 1, post_processed_text = 'an older rewrite', post_process_prompt = 'an older prompt' WHERE id = ?", (int(sys.argv[2]),))
db.commit()`, join(app.dataDir, "history.db"), String(entry.id)]);
            const asked = endpoint.requests.length;
            const ends = app.count(JOB_END);

            const session = app.session;
            await session.script(`[...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === "History").click();`);
            await session.waitFor(`return !!document.querySelector('button[aria-label="Re-transcribe"]');`, 30000);
            await session.script(`document.querySelector('button[aria-label="Re-transcribe"]').click();`);
            await app.waitForLog(JOB_END, 600000, ends);
            const again = await until(async () => {
                const found = (await app.historyEntries()).find((e) => e.id === entry.id);
                return found?.post_processed_text !== "an older rewrite" && found;
            }, 30000, "the entry is written again");

            assert.equal(endpoint.requests.length, asked + 1, "the endpoint on 127.0.0.1 is asked once");
            const sent = JSON.stringify(endpoint.requests.at(-1));
            assert.ok(sent.includes("Tidy this dictation"), "the request carries the selected prompt");
            assert.equal(again.post_processed_text, REWRITE, "the entry keeps a rewrite: the new one");
            assert.equal(again.post_process_prompt, PROMPT, "with the prompt that made it");
        }));

    it("holds a job while a dictation records and runs it once the dictation has ended", () =>
        mark(async () => {
            const ready = app.count("recording is ready");
            await signalApp("SIGUSR2");
            await app.waitForLog("recording is ready", 20000, ready);
            const ends = app.count(JOB_END);
            const answer = await app.invoke("transcribe_file", { path: speechFile(scratch, "short", 1) });
            assert.ok(answer.ok, `the file is queued (${answer.error})`);
            // A job that does not wait ends within seconds; give it far longer than that to show itself.
            const ranDuringTheDictation = await until(() => app.count(JOB_END) > ends, 30000, "a job during the dictation")
                .then(() => true, () => false);
            await signalApp("SIGUSR2");
            await app.waitForLog(JOB_END, 600000, ends);
            assert.equal(ranDuringTheDictation, false, "the job waited for the dictation");
            const done = await until(async () => (await app.historyEntries()).find((e) => e.id === answer.ok.id && e.transcription_text), 30000, "the job's text");
            assert.ok(wordErrors(SENTENCE, done.transcription_text) <= 2, `the file is heard (${done.transcription_text})`);
        }));
});
