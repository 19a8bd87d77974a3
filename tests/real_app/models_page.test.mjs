// The models page in the real application window: the real catalog with the installed models marked,
// and switching to another installed model loads it through the worker.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { startDriver } from "./webdriver.mjs";

const cache = process.env.SONVERA_MODEL_CACHE;
const tiny = "sonvera/moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf";
const base = "sonvera/moonshine-base-gguf/moonshine-base-Q8_0.gguf";

let driver;
let session;
let scratch;

before(async () => {
    scratch = mkdtempSync(join(tmpdir(), "sonvera-app-"));
    const data = join(scratch, "data");
    const app = join(data, "org.sonvera.Sonvera");
    mkdirSync(join(app, "models"), { recursive: true });
    for (const file of ["moonshine-tiny-Q8_0.gguf", "moonshine-base-Q8_0.gguf"])
        copyFileSync(join(cache, file), join(app, "models", file));
    const settings = { onboarding_completed: true, selected_model: tiny, spoken_languages: ["en"] };
    writeFileSync(join(app, "settings_store.json"), JSON.stringify({ settings }));
    mkdirSync(join(scratch, "run"), { mode: 0o700 });
    process.env.XDG_DATA_HOME = data;
    process.env.XDG_RUNTIME_DIR = join(scratch, "run");
    process.env.SONVERA_APP_LOG = join(scratch, "app.log");
    driver = await startDriver();
    session = await driver.newSession();
});

after(async () => {
    await session?.close();
    await driver?.stop();
    if (process.exitCode) console.error(readFileSync(join(scratch, "app.log"), "utf8").slice(-4000));
    rmSync(scratch, { recursive: true, force: true });
});

const rowChecked = (id) =>
    session.waitFor(`const row = document.querySelector('[data-row-id="${id}"]'); return row?.getAttribute("aria-checked") === "true";`, 60000);

it("lists the catalog with the installed models first and switches between them", async () => {
    await session.waitFor(`return [...document.querySelectorAll("nav button")].some((b) => b.textContent.trim() === "Models");`);
    await session.script(`[...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === "Models").click();`);
    await rowChecked(tiny);
    const ids = await session.script(`return [...document.querySelectorAll("[data-row-id]")].map((r) => r.dataset.rowId);`);
    assert.deepEqual(ids.slice(0, 2), [tiny, base]);
    // Models the catalog offers for English, not yet on this computer, follow.
    assert.ok(ids.length > 5, `only ${ids.length} rows`);
    const footer = () => session.script(`return document.querySelector("footer button")?.textContent ?? "";`);
    await session.waitFor(`return document.querySelector("footer button")?.textContent.includes("Moonshine Tiny");`, 60000);

    const [row] = await session.find(`[data-row-id="${base}"]`);
    await session.click(row);
    await rowChecked(base);
    await session.waitFor(`const t = document.querySelector("footer button")?.textContent ?? ""; return t.includes("Moonshine Base") && !t.includes("Loading");`, 120000);
    assert.match(await footer(), /Moonshine Base/);
    const dot = await session.script(`return document.querySelector("footer [data-dot]")?.dataset.dot;`);
    assert.equal(dot, "ready");
});
