// One data folder for the real application and its runs: the settings file it starts from and ends
// with, a start through WebKitWebDriver and a quit that waits until the process has gone, so the next
// start is a new instance and not a second launch handing over to the old one.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(condition, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
        if (await condition()) return;
        await sleep(100);
    }
    if (!(await condition())) throw new Error(`timed out waiting until ${what}`);
}

export function makeScratch(settings) {
    const root = mkdtempSync(join(tmpdir(), "sonvera-app-"));
    const data = join(root, "data", "org.sonvera.Sonvera");
    mkdirSync(join(data, "models"), { recursive: true });
    writeFileSync(join(data, "settings_store.json"), JSON.stringify({ settings }));
    mkdirSync(join(root, "run"), { mode: 0o700 });
    Object.assign(process.env, {
        XDG_DATA_HOME: join(root, "data"),
        XDG_RUNTIME_DIR: join(root, "run"),
        HF_HOME: join(root, "hf"),
        SONVERA_APP_LOG: join(root, "app.log"),
        SONVERA_PID_FILE: join(root, "app.pid"),
    });
    return {
        root,
        data,
        stored: () => JSON.parse(readFileSync(join(data, "settings_store.json"), "utf8")).settings,
        logTail: (n = 6000) => {
            const parts = [join(root, "app.log"), join(data, "logs", "sonvera.log")].filter(existsSync);
            return parts.map((p) => `--- ${p}\n${readFileSync(p, "utf8").slice(-n)}`).join("\n");
        },
        remove: () => rmSync(root, { recursive: true, force: true }),
    };
}

// The process has ended once its last thread has: a killed application's main thread is a zombie while
// its other threads still unwind, and until they have, its instance socket still takes connections, so
// a new start would hand over to the dying instance and quit. The driver reaps the zombie later.
function ended(pid) {
    try {
        const zombie = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]?.startsWith("Z") ?? true;
        return zombie && readdirSync(`/proc/${pid}/task`).length <= 1;
    } catch {
        return true;
    }
}

// Starts the application as the driver's browser and waits for the main window's sidebar.
export async function startApp(driver, scratch) {
    rmSync(process.env.SONVERA_PID_FILE, { force: true });
    const session = await driver.newSession();
    const pid = Number(readFileSync(process.env.SONVERA_PID_FILE, "utf8"));
    await session.waitFor(`return !!window.__SONVERA_IPC__ && document.querySelectorAll("nav button").length > 0;`, 60000);
    return { session, pid, scratch };
}

// Closing the session ends the application; a process still there after that is stopped by its id.
export async function quitApp({ session, pid }) {
    await session.close();
    try {
        await waitUntil(() => ended(pid), 15000, `the application (${pid}) has ended`);
    } catch {
        process.kill(pid, "SIGTERM");
        await waitUntil(() => ended(pid), 15000, `the application (${pid}) has ended after SIGTERM`);
    }
}
