// Serves the production build, bundles the fake core, and opens pages in Debian's Chromium with the
// fake core injected before the pages' own scripts.
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { buildSync } from "esbuild";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, "../..");
const dist = join(uiRoot, "dist");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".woff2": "font/woff2" };

function serveDist() {
    if (!existsSync(join(dist, "index.html"))) throw new Error(`no production build in ${dist}; run npm run build`);
    const server = createServer((req, res) => {
        const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
        let file = join(dist, path);
        if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
        res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
        res.end(readFileSync(file));
    });
    return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

function fakeCoreBundle() {
    const out = buildSync({
        entryPoints: [join(uiRoot, "tests/fake-core/browser.ts")],
        bundle: true,
        format: "iife",
        target: "es2022",
        write: false,
    });
    return out.outputFiles[0].text;
}

export async function startHarness() {
    const server = await serveDist();
    const base = `http://127.0.0.1:${server.address().port}`;
    // Playwright starts Chromium with a fresh profile folder of its own for every launch.
    const browser = await chromium.launch({
        executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
        headless: true,
        args: [
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            // A page here lives a few seconds: V8's optimising tiers cost more than they return.
            "--js-flags=--max-opt=1",
        ],
        timeout: 30000,
    }).catch((fault) => {
        server.close();
        throw fault;
    });
    const bundle = fakeCoreBundle();

    // Opens a page with the fake core answering as `scenario` says.
    // `clock` installs Playwright's fake clock before the page's scripts run.
    // `viewport` is the window's inner size (Playwright's 1280 × 720 when not given).
    async function open(path, { scenario = {}, colorScheme = "light", storedTheme, clock = false, viewport } = {}) {
        const context = await browser.newContext({ colorScheme, ...(viewport ? { viewport } : {}) });
        const page = await context.newPage();
        const console = [];
        page.on("console", (m) => console.push({ type: m.type(), text: m.text() }));
        page.on("pageerror", (e) => console.push({ type: "pageerror", text: String(e) }));
        await page.addInitScript(
            ({ scenario, storedTheme }) => {
                window.__FAKE_SCENARIO__ = scenario;
                if (storedTheme) localStorage.setItem("tarvo.theme", storedTheme);
            },
            { scenario, storedTheme },
        );
        await page.addInitScript({ content: bundle });
        if (clock) await page.clock.install();
        await page.goto(base + path);
        return { page, context, console, calls: (cmd) => page.evaluate((c) => window.__FAKE_CORE__.callsOf(c), cmd) };
    }

    async function close() {
        await browser.close();
        await new Promise((ok) => server.close(ok));
    }

    return { open, close };
}

// The page's root-level colour of a token, as the browser computed it.
export function tokenColor(page, token) {
    return page.evaluate((t) => {
        const probe = document.createElement("div");
        probe.style.color = `var(${t})`;
        document.body.append(probe);
        const color = getComputedStyle(probe).color;
        probe.remove();
        return color;
    }, token);
}
