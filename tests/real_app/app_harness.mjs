// What the whole-application scenarios share: a data folder of their own, the application started as
// WebKitWebDriver's browser, its log, the core's commands through the page bridge, and the front
// application (a window with one text entry) that dictations type into.
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startDriver } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const TINY_FILE = "moonshine-tiny-Q8_0.gguf";
export const TINY_ID = `sonvera/moonshine-tiny-gguf/${TINY_FILE}`;
// Moonshine tiny hears this espeak-ng sentence word for word however much silence the recording starts
// with; others (the pangram among them) it mishears by up to six words as that silence varies.
export const SENTENCE = "Thank you for your help with the project.";

export async function until(condition, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
        const value = await condition();
        if (value) return value;
        await sleep(100);
    }
    throw new Error(`timed out: ${what}`);
}

// Reported once a dictation is over, after its paste if it has one.
export const DICTATION_OUTCOME = "transcription-complete-event";

// Reads a dictation's target until its text is whole: once the dictation's outcome has been reported
// (`outcomeSeen`), a text that has not changed for a moment; before that, one that has not changed for
// 1.5 s. Answers the text and the time it first read so.
export async function wholeText(read, outcomeSeen, timeoutMs, what) {
    let last = "";
    let since = 0;
    const text = await until(
        async () => {
            const now = (await read()).trim();
            if (now !== last) {
                last = now;
                since = Date.now();
                return undefined;
            }
            if (now === "") return undefined;
            const quiet = Date.now() - since;
            return quiet >= 1500 || (quiet >= 300 && (await outcomeSeen())) ? now : undefined;
        },
        timeoutMs,
        what,
    );
    return { text, since };
}

// Word-level edit distance, case and punctuation ignored.
export function wordErrors(expected, got) {
    const words = (text) => text.toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, " ").split(/\s+/).filter(Boolean);
    const a = words(expected);
    const b = words(got);
    let row = Array.from({ length: b.length + 1 }, (_, j) => j);
    for (let i = 1; i <= a.length; i++) {
        const next = [i];
        for (let j = 1; j <= b.length; j++) next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
        row = next;
    }
    return row[b.length];
}

// A fresh data folder; `models` are files of the trained-model cache to install, `settings` is written
// as the settings store when given (a fresh install has none).
export function makeDataFolder({ cache, models = [], settings } = {}) {
    const scratch = mkdtempSync(join(tmpdir(), "sonvera-app-"));
    const app = join(scratch, "data", "org.sonvera.Sonvera");
    mkdirSync(join(app, "models"), { recursive: true });
    for (const file of models) copyFileSync(join(cache, file), join(app, "models", file));
    if (settings) writeFileSync(join(app, "settings_store.json"), JSON.stringify({ settings }));
    return { scratch, app };
}

export class RealApp {
    constructor(folder) {
        this.scratch = folder.scratch;
        this.dataDir = folder.app;
        this.output = join(this.scratch, "app.log");
        this.recorded = 0;
    }

    async start(extraEnv = {}) {
        // The driver starts the application with this process's environment.
        this.pidFile = extraEnv.SONVERA_PID_FILE ?? join(this.scratch, "app.pid");
        Object.assign(process.env, {
            XDG_DATA_HOME: join(this.scratch, "data"),
            HF_HOME: join(this.scratch, "hf"),
            SONVERA_APP_LOG: this.output,
            SONVERA_PID_FILE: this.pidFile,
            ...extraEnv,
        });
        this.driver = await startDriver();
        this.session = await this.driver.newSession();
        await this.session.waitFor("return !!window.__SONVERA_IPC__;", 60000);
        return this.session;
    }

    log() {
        const file = join(this.dataDir, "logs", "sonvera.log");
        return existsSync(file) ? readFileSync(file, "utf8") : "";
    }

    count(line) {
        return this.log().split(line).length - 1;
    }

    waitForLog(line, timeoutMs = 30000, after = 0) {
        return until(() => this.count(line) > after, timeoutMs, `the log line "${line}"`);
    }

    settings() {
        return JSON.parse(readFileSync(join(this.dataDir, "settings_store.json"), "utf8")).settings;
    }

    // Chooses a model through the page's bridge. A load already under way (the page may start one of its
    // own as the window opens) refuses the choice until it ends, so the choice is asked again until then.
    async chooseModel(modelId, timeoutMs = 120000) {
        const end = Date.now() + timeoutMs;
        for (;;) {
            const answer = await this.invoke("set_active_model", { modelId });
            if (!String(answer.error ?? "").includes("Model load already in progress") || Date.now() > end) return answer;
            await new Promise((resolve) => setTimeout(resolve, 200));
        }
    }

    // A core command through the page's bridge; answers {ok} or {error}.
    invoke(command, args = {}) {
        return this.session.scriptAsync(
            `const done = arguments[arguments.length - 1];
             window.__SONVERA_IPC__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));`,
            command,
            args,
        );
    }

    // Keeps, in the page, the payload of every delivery of the core's event `name` from now on, for
    // `events` to read. The page's own deliveries go on as before; the keeper's handler id is one the
    // page never hands out.
    async recordEvents(name) {
        const answer = await this.session.scriptAsync(
            `const done = arguments[arguments.length - 1];
             const [name, handler] = [arguments[0], arguments[1]];
             const kept = (window.__SONVERA_TEST_EVENTS__ ??= {});
             kept[name] = [];
             const deliver = window.__SONVERA_IPC_CALLBACK__;
             window.__SONVERA_IPC_CALLBACK__ = (id, data) => (id === handler ? kept[name].push(data?.payload) : deliver?.(id, data));
             window.__SONVERA_IPC__.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler })
                 .then((v) => done({ ok: v }), (e) => done({ error: String(e) }));`,
            name,
            2 ** 31 - 1 - this.recorded++,
        );
        if (answer.error) throw new Error(`listening to ${name}: ${answer.error}`);
    }

    // The payloads of `name` that arrived since `recordEvents(name)`.
    events(name) {
        return this.session.script("return (window.__SONVERA_TEST_EVENTS__ ?? {})[arguments[0]] ?? [];", name);
    }

    async historyEntries() {
        const answer = await this.invoke("get_history_entries", { cursor: null, limit: 30 });
        if (!answer.ok) throw new Error(`get_history_entries: ${answer.error}`);
        return answer.ok.entries;
    }

    // Every thread's stack of the application while it still runs, for a failure that left it stuck
    // somewhere; gdb where the machine has it, else each thread's kernel wait.
    threadStacks() {
        const pid = this.pidFile && existsSync(this.pidFile) ? Number(readFileSync(this.pidFile, "utf8")) : 0;
        if (!pid || !existsSync(`/proc/${pid}`)) return "";
        const gdb = spawnSync("gdb", ["-p", String(pid), "-batch", "-nx", "-ex", "thread apply all bt 40"], {
            encoding: "utf8",
            timeout: 60000,
        });
        if (!gdb.error && gdb.stdout) return gdb.stdout;
        const task = (tid, file) => readFileSync(`/proc/${pid}/task/${tid}/${file}`, "utf8").trim();
        try {
            return readdirSync(`/proc/${pid}/task`)
                .map((tid) => `${task(tid, "comm")}: ${task(tid, "wchan")}`)
                .join("\n");
        } catch {
            return ""; // it ended meanwhile
        }
    }

    async stop(failed) {
        if (failed) {
            const stacks = this.threadStacks();
            if (stacks) console.error(`# the application's threads at the failure:\n${stacks.slice(-30000)}`);
        }
        await this.session?.close();
        await this.driver?.stop();
        if (failed) {
            if (existsSync(this.output)) console.error(readFileSync(this.output, "utf8").slice(-4000));
            console.error(this.log().slice(-6000));
        }
        // The driver kills the application; its web view's storage process may still write into the
        // folder for a while. A folder that cannot be removed is left behind, not a failure.
        for (let attempt = 1; ; attempt++) {
            try {
                rmSync(this.scratch, { recursive: true, force: true });
                return;
            } catch (fault) {
                if (attempt === 30) {
                    console.error(`# left ${this.scratch}: ${fault.message}`);
                    return;
                }
                await sleep(1000);
            }
        }
    }
}

// Calls `take` with each JSON object a child writes on `stream`, one a line; other lines are skipped.
export function onJsonLines(stream, take) {
    let pending = "";
    stream.on("data", (chunk) => {
        pending += chunk;
        let end;
        while ((end = pending.indexOf("\n")) >= 0) {
            const line = pending.slice(0, end);
            pending = pending.slice(end + 1);
            try {
                take(JSON.parse(line));
            } catch {
                // not a record
            }
        }
    });
}

// The front application of the dictation: a GTK window with one entry, reporting on its output.
export class EntryClient {
    constructor() {
        this.records = [];
        this.process = spawn("/usr/bin/python3", [join(here, "../desktop/text_entry_client.py")], { stdio: ["pipe", "pipe", "inherit"] });
        onJsonLines(this.process.stdout, (record) => this.records.push(record));
    }

    has(key) {
        return this.records.some((r) => key in r);
    }

    async ask(command, key) {
        this.records = this.records.filter((r) => !(key in r));
        this.process.stdin.write(`${command}\n`);
        await until(() => this.has(key), 5000, `the client's answer to ${command}`);
        return this.records.find((r) => key in r)[key];
    }

    text = () => this.ask("text", "text");
    clear = () => this.ask("clear", "cleared");

    stop() {
        this.process.stdin.end();
        setTimeout(() => this.process.kill(), 3000).unref();
    }
}
