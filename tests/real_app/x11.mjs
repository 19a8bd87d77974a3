// The private desktop around the application: windows by name, focus, held keys and window pictures,
// through xdotool and ImageMagick on the test's X server.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function run(program, args) {
    const done = spawnSync(program, args, { encoding: "utf8", timeout: 20000 });
    return { ok: done.status === 0, out: done.stdout ?? "", err: done.stderr ?? "" };
}

export function windowIds(name, { visible = false } = {}) {
    const args = ["search", ...(visible ? ["--onlyvisible"] : []), "--name", `^${name}$`];
    return run("xdotool", args).out.split(/\s+/).filter(Boolean);
}

export async function waitForWindow(name, { visible = true, timeoutMs = 30000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
        const ids = windowIds(name, { visible });
        if (ids.length > 0) return ids.at(-1);
        await sleep(100);
    }
    throw new Error(`no ${visible ? "visible " : ""}window named ${name}`);
}

export function activate(id) {
    run("xdotool", ["windowactivate", "--sync", id]);
}

// Any xdotool command; its output, or an error with what it printed.
export function xdotool(...args) {
    const done = run("xdotool", args);
    if (!done.ok) throw new Error(`xdotool ${args.join(" ")}: ${done.err}`);
    return done.out.trim();
}

export const keyDown = (chord) => run("xdotool", ["keydown", chord]);
export const keyUp = (chord) => run("xdotool", ["keyup", chord]);

// A PNG of one window as the X server draws it.
export function windowPicture(id, file) {
    const taken = run("import", ["-window", id, file]);
    if (!taken.ok) throw new Error(`import -window ${id}: ${taken.err}`);
    return file;
}

// openbox's own configuration binds Alt+Space (the dictation shortcut) to its window menu, which would
// take the focus; the window manager gets a configuration without key bindings.
export async function freeTheShortcut() {
    const folder = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, ".config"), "openbox");
    mkdirSync(folder, { recursive: true });
    writeFileSync(
        join(folder, "rc.xml"),
        '<?xml version="1.0" encoding="UTF-8"?>\n<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard></keyboard></openbox_config>\n',
    );
    run("openbox", ["--reconfigure"]);
    await sleep(500);
}
