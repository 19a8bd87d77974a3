// Drives tests/desktop/portal_double.py: it speaks one JSON object a line and takes commands on its input.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { onJsonLines } from "./app_harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));

export class PortalDouble {
    constructor(options = []) {
        this.records = [];
        this.process = spawn("/usr/bin/python3", [join(here, "../desktop/portal_double.py"), ...options], { stdio: ["pipe", "pipe", "inherit"] });
        onJsonLines(this.process.stdout, (record) => this.records.push(record));
    }
    find(key) {
        return this.records.find((r) => key in r);
    }
    send(line) {
        this.process.stdin.write(`${line}\n`);
    }
    stop() {
        this.process.kill();
    }
}
