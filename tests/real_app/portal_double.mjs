// Drives tests/desktop/portal_double.py: it speaks one JSON object a line and takes commands on its input.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

export class PortalDouble {
    constructor(options = []) {
        this.records = [];
        this.process = spawn("/usr/bin/python3", [join(here, "../desktop/portal_double.py"), ...options], { stdio: ["pipe", "pipe", "inherit"] });
        let pending = "";
        this.process.stdout.on("data", (chunk) => {
            pending += chunk;
            let end;
            while ((end = pending.indexOf("\n")) >= 0) {
                const line = pending.slice(0, end);
                pending = pending.slice(end + 1);
                try {
                    this.records.push(JSON.parse(line));
                } catch {
                    // not a record
                }
            }
        });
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
