// The front application of a dictation: tests/desktop/text_entry_client.py (a window with one entry),
// raised and focused through xdotool, read back over its standard input and output.
import { spawn, spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { waitUntil } from "./app_run.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const CLIENT = join(here, "../desktop/text_entry_client.py");

export function xdotool(...args) {
    const done = spawnSync("xdotool", args, { encoding: "utf8", timeout: 20000 });
    if (done.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${done.stderr}`);
    return done.stdout.trim();
}

export function windowIds(name) {
    const done = spawnSync("xdotool", ["search", "--name", name], { encoding: "utf8", timeout: 20000 });
    return done.stdout.split(/\s+/).filter(Boolean);
}

export async function startEntryClient() {
    const child = spawn("/usr/bin/python3", [CLIENT], { stdio: ["pipe", "pipe", "inherit"] });
    const records = [];
    createInterface({ input: child.stdout }).on("line", (line) => {
        try {
            records.push(JSON.parse(line));
        } catch {
            // not a report
        }
    });
    const has = (key) => records.some((r) => key in r);
    await waitUntil(() => windowIds("text entry client").length > 0, 20000, "the entry client's window is up");

    return {
        async focus() {
            xdotool("windowactivate", "--sync", windowIds("text entry client").at(-1));
            await waitUntil(() => has("focus"), 20000, "the entry client has the keyboard focus");
        },
        async text() {
            for (let i = records.length - 1; i >= 0; i--) if ("text" in records[i]) records.splice(i, 1);
            child.stdin.write("text\n");
            await waitUntil(() => has("text"), 5000, "the entry client answers its text");
            return records.find((r) => "text" in r).text;
        },
        async stop() {
            if (child.exitCode !== null) return;
            const exited = new Promise((resolve) => child.once("exit", resolve));
            child.stdin.end();
            const timer = setTimeout(() => child.kill(), 5000);
            await exited;
            clearTimeout(timer);
        },
    };
}
