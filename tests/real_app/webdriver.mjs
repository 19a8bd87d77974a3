// A small WebDriver client for the real application window: starts WebKitWebDriver on a free port and
// opens a session whose browser is Sonvera itself, started through `launch-sonvera`.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

function freePort() {
    return new Promise((resolve, reject) => {
        const server = createServer();
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function startDriver() {
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    driver.stdout.on("data", (d) => (log += d));
    driver.stderr.on("data", (d) => (log += d));
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; i++) {
        try {
            if ((await fetch(`${base}/status`)).ok) break;
        } catch {
            await sleep(100);
        }
    }

    // No request of these scenarios takes minutes: one that does has lost the browser, and says so.
    async function request(method, path, body) {
        const response = await fetch(base + path, {
            method,
            headers: { "content-type": "application/json" },
            body: body === undefined ? undefined : JSON.stringify(body),
            signal: AbortSignal.timeout(120000),
        }).catch((fault) => {
            throw new Error(`${method} ${path}: ${fault.name === "TimeoutError" ? "no answer in 120 s" : fault.message}\n${log}`);
        });
        const answer = await response.json();
        if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}\n${log}`);
        return answer.value;
    }

    async function newSession() {
        const value = await request("POST", "/session", {
            capabilities: {
                alwaysMatch: {
                    "webkitgtk:browserOptions": { binary: join(here, "launch-sonvera"), args: [] },
                },
            },
        });
        const id = value.sessionId;
        const at = (path) => `/session/${id}${path}`;
        const session = {
            script: (source, ...args) => request("POST", at("/execute/sync"), { script: source, args }),
            // A command of the page's bridge to the core; answers {ok} or {error}.
            invoke: (command, args = {}) =>
                request("POST", at("/execute/async"), {
                    script:
                        "const done = arguments[arguments.length - 1];" +
                        "window.__SONVERA_IPC__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));",
                    args: [command, args],
                }),
            // The script calls its last argument with the result.
            scriptAsync: (source, ...args) => request("POST", at("/execute/async"), { script: source, args }),
            windows: () => request("GET", at("/window/handles")),
            switchTo: (handle) => request("POST", at("/window"), { handle }),
            find: async (css) => {
                const found = await request("POST", at("/elements"), { using: "css selector", value: css });
                return found.map((e) => e[ELEMENT]);
            },
            click: (element) => request("POST", at(`/element/${element}/click`), {}),
            // Types into an element as the keyboard would.
            type: (element, text) => request("POST", at(`/element/${element}/value`), { text }),
            // The element a page-side function body returns, for the real input of click and type.
            element: async (source, ...args) => {
                const found = await request("POST", at("/execute/sync"), { script: source, args });
                if (!found?.[ELEMENT]) throw new Error(`no element for: ${source}`);
                return found[ELEMENT];
            },
            // Key presses through the automation session: each chord's keys go down in order and up in reverse.
            chord: (...keys) =>
                request("POST", at("/actions"), {
                    actions: [
                        {
                            type: "key",
                            id: "keyboard",
                            actions: [...keys.map((value) => ({ type: "keyDown", value })), ...[...keys].reverse().map((value) => ({ type: "keyUp", value }))],
                        },
                    ],
                }),
            text: (element) => request("GET", at(`/element/${element}/text`)),
            attribute: (element, name) => request("GET", at(`/element/${element}/attribute/${name}`)),
            screenshot: () => request("GET", at("/screenshot")),
            close: () => request("DELETE", at("")).catch(() => undefined),
            // Polls a page-side condition until it holds (a function body returning a value).
            waitFor: async (source, timeoutMs = 30000, ...args) => {
                const deadline = Date.now() + timeoutMs;
                let last;
                while (Date.now() < deadline) {
                    last = await request("POST", at("/execute/sync"), { script: source, args }).catch((e) => e);
                    if (last && !(last instanceof Error)) return last;
                    await sleep(200);
                }
                throw new Error(`timed out waiting for: ${source} (last: ${last})\n${log}`);
            },
        };
        return session;
    }

    return {
        newSession,
        // A driver that has already gone has no exit left to wait for.
        stop: () => {
            if (driver.exitCode !== null || driver.signalCode !== null) return Promise.resolve();
            driver.kill();
            return new Promise((resolve) => driver.once("exit", resolve));
        },
    };
}
