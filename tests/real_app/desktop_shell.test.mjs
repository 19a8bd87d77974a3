// The real application on a stock desktop without a tray host (no StatusNotifierWatcher on the session
// bus): on X11 with openbox, on headless Sway and on headless Mutter.
// - What it prints at start and at a second launch holds no complaint of GTK or WebKit.
// - It says the tray icon is not shown, and closing its window leaves the window in the window list.
// - Made narrow as a tiling desktop makes it (on Sway tiled beside two other windows of a 1280 px output,
//   426 px each; on X11 resized through the window manager), the page gets the window's real width, and
//   at that width every control of every page can be scrolled to and seen whole, and every list opens
//   inside the window.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { layoutFaults, menuFaults } from "../../ui/tests/reach.mjs";
import { EntryClient, makeDataFolder, RealApp, sleep, until } from "./app_harness.mjs";
import { activate, waitForWindow, xdotool } from "./x11.mjs";

const wayland = Boolean(process.env.WAYLAND_DISPLAY) && !process.env.DISPLAY;
const sway = wayland && process.env.XDG_CURRENT_DESKTOP === "sway";
const x11 = Boolean(process.env.DISPLAY) && !process.env.WAYLAND_DISPLAY;
const NARROW = 426;
// Lines GTK, GLib and WebKit print when something is misused.
const COMPLAINTS = /Gtk-CRITICAL|Gdk-CRITICAL|GLib-GObject-CRITICAL|GLib-CRITICAL|Gtk-WARNING|ERROR: invalid option/;

let app;
let failed = false;
const neighbours = [];

before(async () => {
    const folder = makeDataFolder({
        settings: {
            onboarding_completed: true,
            show_whats_new_on_update: false,
            // Every section listed.
            post_process_enabled: true,
            debug_mode: true,
        },
    });
    app = new RealApp(folder);
    await app.start();
    await app.session.waitFor("return !!document.querySelector('nav');", 60000);
    await app.waitForLog("Shortcuts initialized", 60000).catch(() => undefined);
});

after(async () => {
    for (const window of neighbours) window.stop();
    await app?.stop(failed);
});

const output = () => (existsSync(app.output) ? readFileSync(app.output, "utf8") : "");
const complaints = (text) => text.split("\n").filter((line) => COMPLAINTS.test(line));
const pageWidth = () => app.session.script("return window.innerWidth;");
// Runs one of the page-side checks in the window; it answers a list of faults.
const check = (fn) =>
    app.session.scriptAsync(`const done = arguments[arguments.length - 1]; (${fn.toString()})().then(done, (e) => done([String(e)]));`);

describe("the application on a desktop without a tray host", { timeout: 600000 }, () => {
    it("prints no complaint of GTK or WebKit at start or at a second launch", async () => {
        failed = true;
        await sleep(2000);
        const second = spawnSync(process.env.SONVERA_PROGRAM, [], { encoding: "utf8", timeout: 60000, env: process.env });
        assert.equal(second.status, 0, second.stderr);
        assert.deepEqual(complaints(`${second.stdout}${second.stderr}`), [], "the second launch");
        await app.waitForLog("Recreating tray icon on relaunch", 10000).catch(() => undefined);
        assert.deepEqual(complaints(output()), [], "the application");
        failed = false;
    });

    it("says the tray icon is not shown, and closing the window leaves it in the window list", async () => {
        failed = true;
        const roads = await app.invoke("get_desktop_roads");
        assert.ok(roads.ok, roads.error);
        assert.equal(roads.ok.tray_icon_shown, false, JSON.stringify(roads.ok));
        if (x11) {
            const id = await waitForWindow("Sonvera");
            // The window manager's close key: openbox asks the window to close.
            activate(id);
            xdotool("key", "alt+F4");
            await until(() => /_NET_WM_STATE_HIDDEN/.test(spawnSync("xprop", ["-id", id, "_NET_WM_STATE"], { encoding: "utf8" }).stdout), 10000, "the window is minimised");
            assert.ok(spawnSync("xprop", ["-id", id, "WM_STATE"], { encoding: "utf8" }).stdout.includes("Iconic"), "the window is still managed");
            // Picked from the window list, it comes back.
            activate(id);
            await until(() => !/_NET_WM_STATE_HIDDEN/.test(spawnSync("xprop", ["-id", id, "_NET_WM_STATE"], { encoding: "utf8" }).stdout), 10000, "the window is back");
        }
        failed = false;
    });

    it("gives the page the window's width, and shows every control whole and every list inside it", { skip: !sway && !x11 && "narrowed on Sway and X11" }, async () => {
        failed = true;
        if (sway) {
            // Sway tiles each new window beside the focused one: three windows share the output's width.
            for (let i = 0; i < 2; i++) {
                const window = new EntryClient();
                neighbours.push(window);
                await until(() => window.has("focus"), 20000, "the neighbouring window is up");
            }
        } else {
            const id = await waitForWindow("Sonvera");
            xdotool("windowsize", id, String(NARROW), "600");
        }
        // A window that refuses the size keeps its width: wait a while, then look.
        await until(async () => (await pageWidth()) <= NARROW + 2, 10000, "the page takes the window's width").catch(() => undefined);
        const width = await pageWidth();
        assert.ok(width <= NARROW + 2, `the page is ${width} px wide in a window of ${NARROW} px`);

        const faults = [];
        const sections = await app.session.script("return [...document.querySelectorAll('nav button')].map((b) => b.textContent.trim());");
        assert.ok(sections.length >= 6, `the sidebar lists the sections (${sections})`);
        for (let i = 0; i < sections.length; i++) {
            await app.session.script("document.querySelectorAll('nav button')[arguments[0]].click();", i);
            await app.session.waitFor(
                "return document.querySelectorAll('nav button')[arguments[0]].getAttribute('aria-current') === 'page';",
                10000,
                i,
            );
            await sleep(500);
            for (const fault of await check(layoutFaults)) faults.push(`${sections[i]}: ${fault}`);
            for (const fault of await check(menuFaults)) faults.push(`${sections[i]}: ${fault}`);
        }
        assert.deepEqual(faults, []);

        // The Paste Method list in particular: "External Script" is its last entry.
        await app.session.script("document.querySelectorAll('nav button')[arguments[0]].click();", sections.indexOf("Advanced"));
        await app.session.waitFor("return !!document.querySelector('button[aria-label=\"Paste Method\"]');", 10000);
        const last = await app.session.scriptAsync(
            `const done = arguments[arguments.length - 1];
             const button = document.querySelector('button[aria-label="Paste Method"]');
             button.scrollIntoView({ block: "end" });
             button.click();
             requestAnimationFrame(() => requestAnimationFrame(() => {
                 const option = [...document.querySelectorAll('[role=option]')].find((o) => o.textContent.trim() === "External Script");
                 const r = option.getBoundingClientRect();
                 const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                 done({ bottom: r.bottom, right: r.right, height: innerHeight, width: innerWidth, hit: option.contains(hit) });
             }));`,
        );
        assert.ok(last.hit && last.bottom <= last.height && last.right <= last.width, `"External Script" shows whole: ${JSON.stringify(last)}`);
        failed = false;
    });
});
