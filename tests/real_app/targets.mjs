// The front applications a first dictation goes into: a GTK entry, a Qt entry and a terminal (xterm on
// X11, foot on Wayland), each reporting its keyboard focus and the text it received, and the desktop's
// notification server as a double that records what the user was told.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { onJsonLines, until } from "./app_harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const desktop = join(here, "../desktop");

// A client that speaks JSON lines on its output and takes commands on its input (the GTK and Qt entries).
class LineClient {
    constructor(program, args, title) {
        this.title = title;
        this.records = [];
        this.process = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
        onJsonLines(this.process.stdout, (record) => this.records.push(record));
    }
    focused() {
        const last = this.records.filter((r) => "focus" in r || "focus_lost" in r).at(-1);
        return !!last && "focus" in last;
    }
    async text() {
        this.records = this.records.filter((r) => !("text" in r));
        this.process.stdin.write("text\n");
        await until(() => this.records.some((r) => "text" in r), 10000, `the text of ${this.title}`);
        return this.records.find((r) => "text" in r).text;
    }
    stop() {
        this.process.stdin.end();
        setTimeout(() => this.process.kill(), 3000).unref();
    }
}

export const gtkEntry = () => new LineClient("/usr/bin/python3", [join(desktop, "text_entry_client.py")], "text entry client");
export const qtEntry = () => new LineClient("/usr/bin/python3", [join(desktop, "qt_entry_client.py")], "qt entry client");

// A terminal emulator running terminal_reader.py, which writes what the terminal sends it into a file.
class Terminal {
    constructor(program, title) {
        this.title = title;
        this.folder = mkdtempSync(join(tmpdir(), "terminal-"));
        this.file = join(this.folder, "received.jsonl");
        const reader = ["/usr/bin/python3", join(desktop, "terminal_reader.py"), this.file];
        const args = program === "xterm" ? ["-T", title, "-geometry", "80x10", "-e", ...reader] : ["--title", title, ...reader];
        this.process = spawn(program, args, { stdio: ["ignore", "ignore", "inherit"] });
    }
    records() {
        if (!existsSync(this.file)) return [];
        return readFileSync(this.file, "utf8")
            .split("\n")
            .filter(Boolean)
            .map((line) => JSON.parse(line));
    }
    // A terminal reports focus changes only, not the focus it had when the reader asked for reports:
    // ready and not told otherwise counts as focused (the test activates it on X11; a Wayland compositor
    // focuses a new window).
    focused() {
        const records = this.records();
        const last = records.filter((r) => "focus" in r || "focus_lost" in r).at(-1);
        return records.some((r) => "ready" in r) && !(last && "focus_lost" in last);
    }
    async text() {
        return this.records().filter((r) => "text" in r).at(-1)?.text ?? "";
    }
    stop() {
        this.process.kill();
        rmSync(this.folder, { recursive: true, force: true });
    }
}

export const xterm = () => new Terminal("xterm", "terminal target");
export const foot = () => new Terminal("foot", "terminal target");

// The desktop's notification server: what the application told the user.
export class NotificationDouble {
    constructor() {
        this.records = [];
        this.process = spawn("/usr/bin/python3", [join(desktop, "notification_double.py")], { stdio: ["pipe", "pipe", "inherit"] });
        onJsonLines(this.process.stdout, (record) => this.records.push(record));
    }
    ready() {
        return until(() => this.records.some((r) => "ready" in r), 20000, "the notification double owns its name");
    }
    notices() {
        return this.records.filter((r) => "notified" in r).map((r) => r.notified);
    }
    stop() {
        this.process.kill();
    }
}
