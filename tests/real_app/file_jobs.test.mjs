// Files queued for transcription all at once from the real window's page: every call gets an entry of
// its own whose copy holds that file's audio and whose text is that file's speech, however many calls
// arrive in the same millisecond.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { makeDataFolder, RealApp, SENTENCE, TINY_FILE, TINY_ID, until, wordErrors } from "./app_harness.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)";
const OTHER = "Please call me back after lunch.";
const CALLS = 100;

let app;
let failed = false;
const clips = {};

before(async () => {
    if (missing) return;
    const folder = makeDataFolder({
        cache,
        models: [TINY_FILE],
        settings: {
            onboarding_completed: true,
            show_whats_new_on_update: false,
            selected_model: TINY_ID,
            spoken_languages: ["en"],
        },
    });
    for (const [name, text] of [["first.wav", SENTENCE], ["second.wav", OTHER]]) {
        const path = join(folder.scratch, name);
        execFileSync("espeak-ng", ["-v", "en-us", "-w", path, text]);
        clips[name] = { path, text };
    }
    app = new RealApp(folder);
    await app.start();
    await app.session.waitFor(`return document.querySelectorAll("nav button").length > 0;`, 60000);
});

after(async () => {
    await app?.stop(failed);
});

// Every entry, newest first, page by page.
async function allEntries() {
    const entries = [];
    for (let cursor = null; ; ) {
        const answer = await app.invoke("get_history_entries", { cursor, limit: 50 });
        if (!answer.ok) throw new Error(`get_history_entries: ${answer.error}`);
        entries.push(...answer.ok.entries);
        if (!answer.ok.has_more || answer.ok.entries.length === 0) return entries;
        cursor = answer.ok.entries[answer.ok.entries.length - 1].id;
    }
}

describe("files queued together", { skip: missing, timeout: 900000 }, () => {
    it(`gives ${CALLS} calls from the page ${CALLS} entries, each with its own audio and text`, async () => {
        try {
            const paths = Array.from({ length: CALLS }, (_, i) => clips[i % 2 ? "second.wav" : "first.wav"].path);
            // All calls leave the page at once; their answers are collected there and read when complete.
            await app.session.script(
                `window.__fileJobs = null;
                 Promise.allSettled(arguments[0].map((path) => window.__SONVERA_IPC__.invoke("transcribe_file", { path })))
                     .then((all) => { window.__fileJobs = all.map((a) => (a.status === "fulfilled" ? { ok: a.value } : { error: String(a.reason) })); });`,
                paths,
            );
            const answers = await app.session.waitFor("return window.__fileJobs;", 300000);
            const refused = answers.filter((a) => a.error);
            assert.deepEqual(refused, [], "no call is refused");
            const names = new Set(answers.map((a) => a.ok.file_name));
            assert.equal(names.size, CALLS, "every call has a copy of its own");
            for (const name of names) assert.match(name, /^tarvo-file-\d+(-\d+)?\.wav$/);

            const entries = await until(async () => {
                const list = await allEntries();
                return list.length >= CALLS && list.every((e) => e.transcription_text !== "") && list;
            }, 600000, "every job has its text");
            assert.equal(entries.length, CALLS);
            // The copies of one clip all hold that clip (one size), and its text is that clip's speech.
            const sizes = { "first.wav": new Set(), "second.wav": new Set() };
            for (const entry of entries) {
                const clip = clips[entry.source_name];
                assert.ok(clip, `a known source (${entry.source_name})`);
                sizes[entry.source_name].add(statSync(join(app.dataDir, "recordings", entry.file_name)).size);
                assert.ok(wordErrors(clip.text, entry.transcription_text) <= 2, `${entry.source_name}: "${entry.transcription_text}"`);
            }
            assert.equal(sizes["first.wav"].size, 1, "one size for every copy of the first clip");
            assert.equal(sizes["second.wav"].size, 1, "one size for every copy of the second clip");
            assert.notDeepEqual([...sizes["first.wav"]], [...sizes["second.wav"]]);
        } catch (fault) {
            failed = true;
            throw fault;
        }
    });
});
