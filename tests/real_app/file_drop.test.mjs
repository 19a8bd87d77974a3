// The real application window on a private desktop (openbox): files dragged from another application
// with the pointer (xdotool) show the drop overlay while over the window and are transcribed only when
// dropped there; the Debug page's live log shows the application's lines; the file chooser carries the
// product's name.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { makeDataFolder, RealApp, SENTENCE, sleep, TINY_FILE, TINY_ID, until } from "./app_harness.mjs";
import { activate, waitForWindow, windowIds, xdotool } from "./x11.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const missing = !existsSync(join(cache, TINY_FILE)) && "the trained models are not in the cache (scripts/setup)";

let app;
let source;
let talk;
let failed = false;

// The drag source: a window that offers `talk` as a URI list and reports the drag's end.
function startSource(file) {
    const records = [];
    const child = spawn("/usr/bin/python3", [join(here, "../desktop/file_drag_source.py"), file], { stdio: ["ignore", "pipe", "inherit"] });
    let pending = "";
    child.stdout.on("data", (chunk) => {
        pending += chunk;
        let end;
        while ((end = pending.indexOf("\n")) >= 0) {
            records.push(JSON.parse(pending.slice(0, end)));
            pending = pending.slice(end + 1);
        }
    });
    return { records, ends: () => records.filter((r) => r.end).length, stop: () => child.kill() };
}

function centre(id) {
    const shape = Object.fromEntries(
        xdotool("getwindowgeometry", "--shell", id)
            .split("\n")
            .map((line) => line.split("="))
            .map(([k, v]) => [k, Number(v)]),
    );
    return { x: Math.round(shape.X + shape.WIDTH / 2), y: Math.round(shape.Y + shape.HEIGHT / 2) };
}

// Moves the pointer in small steps, so that the drag source and the target see the motion.
async function glide(from, to, steps = 20) {
    for (let i = 1; i <= steps; i++) {
        xdotool("mousemove", String(Math.round(from.x + ((to.x - from.x) * i) / steps)), String(Math.round(from.y + ((to.y - from.y) * i) / steps)));
        await sleep(40);
    }
}

const overlayShown = () => app.session.script(`return [...document.querySelectorAll("p")].some((p) => p.textContent === "Drop to transcribe");`);

// Presses on the source, drags onto the window's centre until the overlay shows, then releases either
// there or back over the source.
async function drag({ release }) {
    const ends = source.ends();
    const from = centre(await waitForWindow("file drag source"));
    const onto = centre(await waitForWindow("Sonvera"));
    xdotool("mousemove", String(from.x), String(from.y));
    await sleep(200);
    xdotool("mousedown", "1");
    await glide(from, { x: from.x + 30, y: from.y + 30 }, 6);
    await glide({ x: from.x + 30, y: from.y + 30 }, onto);
    let shown = false;
    for (let i = 0; i < 50 && !shown; i++) {
        xdotool("mousemove", String(onto.x + (i % 2)), String(onto.y));
        shown = await overlayShown();
        await sleep(100);
    }
    if (release === "outside") await glide(onto, from);
    xdotool("mouseup", "1");
    await until(() => source.ends() > ends, 20000, "the drag has ended");
    return shown;
}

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
            debug_mode: true,
            log_level: "debug",
        },
    });
    talk = join(folder.scratch, "talk.wav");
    execFileSync("espeak-ng", ["-v", "en-us", "-w", talk, SENTENCE]);
    app = new RealApp(folder);
    await app.start();
    await waitForWindow("Sonvera");
    await app.session.waitFor(`return document.querySelectorAll("nav button").length > 0;`, 60000);
    source = startSource(talk);
    await waitForWindow("file drag source");
});

after(async () => {
    source?.stop();
    await app?.stop(failed);
});

const step = (body) => async () => {
    try {
        await body();
    } catch (fault) {
        failed = true;
        throw fault;
    }
};

describe("the real window", { skip: missing, timeout: 600000 }, () => {
    it("shows the drop overlay for a drag over the window and queues nothing when it is released elsewhere", step(async () => {
        assert.equal(await drag({ release: "outside" }), true, "the overlay shows while the files are over the window");
        await app.session.waitFor(`return ![...document.querySelectorAll("p")].some((p) => p.textContent === "Drop to transcribe");`, 10000);
        // A queued file makes its history entry at once; give a wrong one time to appear.
        await sleep(3000);
        assert.deepEqual(await app.historyEntries(), [], "no entry for a file that was not dropped");
        assert.equal(app.count("chunks in the background"), 0, "no transcription job");
    }));

    it("transcribes a file dropped onto the window and shows History", step(async () => {
        await drag({ release: "inside" });
        const entries = await until(async () => {
            const list = await app.historyEntries();
            return list.length > 0 && list;
        }, 60000, "the dropped file's history entry");
        assert.equal(entries.length, 1, "one entry for one dropped file");
        await app.session.waitFor(`return [...document.querySelectorAll("h1, h2, h3")].some((h) => h.textContent.trim() === "History");`, 20000);
        await app.session.waitFor(`return ![...document.querySelectorAll("p")].some((p) => p.textContent === "Drop to transcribe");`, 10000);
    }));

    it("shows the application's log lines on the Debug page", step(async () => {
        await app.session.script(`[...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === "Debug").click();`);
        await app.session.waitFor(`return !!document.querySelector('[data-testid="live-log-panel"]');`, 20000);
        // Asking for the input simulator again logs a line every time ("already initialized" once it
        // is up). The panel may still be subscribing when it first shows, so a line logged before that
        // never reaches it: the command is asked again until a line arrives.
        const shownLine = `return [...document.querySelectorAll('[data-testid="live-log-panel"] > div')].map((row) => row.lastElementChild.textContent).findLast((text) => text.includes("Input simulator"));`;
        let line;
        for (let attempt = 0; attempt < 6 && !line; attempt++) {
            await app.invoke("initialize_input_simulator");
            line = await app.session.waitFor(shownLine, 10000).catch(() => undefined);
        }
        assert.ok(line, "a log line reaches the Debug page");
        assert.ok(app.log().includes(line.trim()), `the shown line is one of the log file's (${line})`);
    }));

    it("titles the file chooser with the product's name", step(async () => {
        await app.session.script(`[...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === "History").click();`);
        await app.session.waitFor(`return !!document.querySelector('button[title="Transcribe File"]');`, 20000);
        // The search ignores case, and GTK keeps a hidden 1x1 leader window named after the program: only
        // the window the click opens counts.
        const before = new Set(windowIds("sonvera", { visible: true }));
        await app.session.script(`document.querySelector('button[title="Transcribe File"]').click();`);
        const opened = await until(() => {
            const fresh = windowIds("sonvera", { visible: true }).filter((id) => !before.has(id));
            return fresh.length > 0 && fresh;
        }, 20000, "the file chooser");
        assert.deepEqual(opened.map((id) => xdotool("getwindowname", id)), ["Sonvera"], "the chooser carries the product's name");
        activate(opened[0]);
        xdotool("key", "Escape");
        await until(() => windowIds("sonvera", { visible: true }).length === before.size, 20000, "the chooser closes");
    }));
});
