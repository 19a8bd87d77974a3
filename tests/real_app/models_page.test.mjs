// The models page in the real application window: the real catalog with the installed model marked, its
// speed bars following the catalog's measured figures, a download from a hub on the
// loopback interface with its progress (the maker's checkpoint of Whisper Tiny EN, random weights,
// converted here), and switching between installed models, each loaded through the worker. Then one
// catalog model per converter layout, served from its converter's committed fixture (random weights saved
// by the maker's library), downloaded, converted and loaded from the page; and the reason shown on the rows
// of models that cannot be downloaded. Last, a built-in Whisper record, made from its maker's checkpoint
// on the same hub (trained Whisper base in its maker's layout, as set-up writes it) and offered once it is
// installed.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, it } from "node:test";
import { fixtureRepo, startMakerHub, WHISPER_MAKER, writeWhisperCheckpoint } from "./maker_checkpoint.mjs";
import { startDriver } from "./webdriver.mjs";

const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const tiny = "sonvera/moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf";
const base = WHISPER_MAKER.modelId;
const tokenizer = join(cache, "..", "ct2", "whisper-tiny.en", "tokenizer.json");
const builtInCatalog = JSON.parse(
    readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "catalog", "catalog.json"), "utf8"),
);
const trainedCheckpoint = join(cache, "..", "hf", "whisper-base");
const missing =
    !existsSync(join(cache, "moonshine-tiny-Q8_0.gguf")) || !existsSync(tokenizer) || !existsSync(join(trainedCheckpoint, "model.safetensors"));
const catalogModel = (id) => builtInCatalog.models.find((m) => m.id === id);
const rowIdOf = (model) => `${model.repository}/${model.files[model.quant].filename}`;
// A catalog model and the converter fixture its maker's layout is served from.
const MAKER_LAYOUTS = [
    ["canary-1b", "canary_nemo"], // a NeMo archive
    ["medasr", "medasr"], // a transformers folder
    ["SenseVoiceSmall", "sensevoice"], // FunASR's folder
    ["Fun-ASR-Nano-2512", "funasr_nano"], // FunASR's folder with the language model's folder inside
];
// A catalog model that cannot be downloaded, and its reason.
const UNAVAILABLE = [
    ["Breeze-ASR-25", "files-unknown"],
    ["cohere-transcribe-03-2026", "gated"],
    ["canary-qwen-2.5b", "no-converter"],
];
// The built-in Whisper Small, made from the checkpoint of the maker of the catalog's Whisper Small.
const BUILT_IN = { id: "small", filename: "ggml-small.bin", maker: catalogModel("whisper-small").source };
const reasons = JSON.parse(
    readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "src", "locales", "en", "translation.json"), "utf8"),
).settings.models.unavailable;

let driver;
let session;
let hub;
let scratch;

before(async () => {
    if (missing) return;
    scratch = mkdtempSync(join(tmpdir(), "sonvera-app-"));
    const app = join(scratch, "data", "org.sonvera.Sonvera");
    mkdirSync(join(app, "models"), { recursive: true });
    copyFileSync(join(cache, "moonshine-tiny-Q8_0.gguf"), join(app, "models", "moonshine-tiny-Q8_0.gguf"));
    // No release note over the page: this install was never updated.
    const settings = { onboarding_completed: true, show_whats_new_on_update: false, selected_model: tiny, spoken_languages: ["en"] };
    writeFileSync(join(app, "settings_store.json"), JSON.stringify({ settings }));
    mkdirSync(join(scratch, "run"), { mode: 0o700 });
    // Slow enough for the progress to show.
    writeWhisperCheckpoint(join(scratch, "maker"), tokenizer);
    // The language detector too: a multilingual model fetches it beside its own files.
    const layouts = Object.assign(
        fixtureRepo(catalogModel(builtInCatalog.languageDetector).source, "ecapa_tdnn"),
        ...MAKER_LAYOUTS.map(([id, fixture]) => fixtureRepo(catalogModel(id).source, fixture)),
    );
    const checkpoint = join(scratch, "maker");
    const builtIn = { [BUILT_IN.maker.repository]: { commit: "89abcdef0123456789abcdef0123456789abcdef", files: {} } };
    for (const name of BUILT_IN.maker.files) builtIn[BUILT_IN.maker.repository].files[name] = join(trainedCheckpoint, name);
    hub = await startMakerHub(scratch, checkpoint, 0.05, { ...layouts, ...builtIn }, 560);
    Object.assign(process.env, {
        XDG_DATA_HOME: join(scratch, "data"),
        XDG_RUNTIME_DIR: join(scratch, "run"),
        HF_HOME: join(scratch, "hf"),
        HF_ENDPOINT: `http://127.0.0.1:${hub.port}`,
        SONVERA_APP_LOG: join(scratch, "app.log"),
    });
    driver = await startDriver();
    session = await driver.newSession();
});

after(async () => {
    await session?.close();
    await driver?.stop();
    hub?.child.kill();
    if (!scratch) return;
    const log = join(scratch, "app.log");
    if (process.exitCode && existsSync(log)) console.error(readFileSync(log, "utf8").slice(-4000));
    rmSync(scratch, { recursive: true, force: true });
});

const rowChecked = (id) =>
    session.waitFor(`return document.querySelector('[data-row-id="${id}"]')?.getAttribute("aria-checked") === "true";`, 120000);
const footerShows = (name) =>
    session.waitFor(
        `const t = document.querySelector("footer button")?.textContent ?? ""; return t.includes("${name}") && document.querySelector("footer [data-dot]")?.dataset.dot === "ready";`,
        120000,
    );

const openModelsPage = async () => {
    await session.waitFor(`return [...document.querySelectorAll("nav button")].some((b) => b.textContent.trim() === "Models");`);
    await session.script(`[...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === "Models").click();`);
    await rowChecked(tiny);
};

it("shows speed bars that follow the catalog's measured figures, and one recommendation", { skip: missing && "the trained models are not in the cache (scripts/setup)" }, async () => {
    await openModelsPage();
    // The page shows the accelerated tier (no figures, no bars) until the application says it has no
    // graphics processor.
    await session.waitFor(`return [...document.querySelectorAll("[data-row-id] [data-level]")].some((e) => Number(e.dataset.level) > 0);`, 60000);
    // Each row: its catalog model (by repository), the length of its speed bar and its role chip.
    const rows = await session.script(`return [...document.querySelectorAll("[data-row-id]")].map((r) => ({
        repository: r.dataset.rowId.split("/").slice(0, 2).join("/"),
        level: Number(r.querySelector("[data-level]")?.dataset.level ?? -1),
        text: r.textContent,
    }));`);
    const speed = (row) => {
        const model = builtInCatalog.models.find((m) => m.repository === row.repository);
        return model ? builtInCatalog.results[model.id]?.performance?.cpu : undefined;
    };
    const measured = rows.filter((r) => speed(r) !== undefined);
    assert.ok(measured.length >= 4, `only ${measured.length} rows with a measured speed`);
    for (const row of rows.filter((r) => speed(r) === undefined)) assert.equal(row.level, 0, `${row.repository} is unmeasured`);
    // A faster model never shows a shorter bar, and the figures spread over more than one length.
    for (const a of measured)
        for (const b of measured)
            if (speed(a) > speed(b)) assert.ok(a.level >= b.level, `${a.repository} (${speed(a)}x) against ${b.repository} (${speed(b)}x)`);
    assert.ok(new Set(measured.map((r) => r.level)).size > 1, "every measured model has the same bar");

    // Only a model with an accelerated figure can be a candidate; without any, the recommendation is the
    // first English model by name, still one row.
    const recommended = rows.filter((r) => r.text.includes("Recommended"));
    assert.equal(recommended.length, 1, "one recommended model");
    const accelerated = Object.values(builtInCatalog.results).some((r) => r.performance?.accelerated);
    if (accelerated) {
        const model = builtInCatalog.models.find((m) => m.repository === recommended[0].repository);
        assert.ok(builtInCatalog.results[model.id].performance.accelerated > 0, `${model.id} has no accelerated speed`);
        assert.ok(builtInCatalog.results[model.id].accuracy?.en, `${model.id} has no English accuracy`);
    }
});

it("downloads a model from the hub with progress, switches to it, and back to the installed one", { skip: missing && "the trained models are not in the cache (scripts/setup)" }, async () => {
    await openModelsPage();
    // Selected but not loaded until it is needed or switched to.
    await session.waitFor(`return document.querySelector("footer button")?.textContent.includes("Moonshine Tiny");`, 60000);
    const ids = await session.script(`return [...document.querySelectorAll("[data-row-id]")].map((r) => r.dataset.rowId);`);
    assert.equal(ids[0], tiny);
    assert.ok(ids.includes(base), "the catalog's Whisper Tiny EN is offered");
    assert.ok(ids.length > 5, `only ${ids.length} rows`);

    const [row] = await session.find(`[data-row-id="${base}"]`);
    await session.click(row);
    const progress = await session.waitFor(
        `return document.querySelector('[data-row-id="${base}"]')?.textContent.match(/\\d+% of [\\d.]+ MB, then switches/)?.[0];`,
        60000,
    );
    assert.ok(progress, "the row shows the download's progress");
    await rowChecked(base);
    await footerShows("Whisper Tiny EN");
    assert.ok(existsSync(join(scratch, "hf")), "the download went through the hub cache");

    const [back] = await session.find(`[data-row-id="${tiny}"]`);
    await session.click(back);
    await rowChecked(tiny);
    await footerShows("Moonshine Tiny");
});

it("downloads, converts and loads a model of each maker layout, and says why others cannot be downloaded", { skip: missing && "the trained models are not in the cache (scripts/setup)" }, async () => {
    await openModelsPage();
    for (const [id, reason] of UNAVAILABLE) {
        const model = catalogModel(id);
        assert.equal(model.unavailable, reason, `${id}'s catalog row`);
        const text = await session.waitFor(`return document.querySelector('[data-row-id="${rowIdOf(model)}"]')?.textContent;`);
        assert.ok(text.includes(reasons[reason]), `${id} shows "${reasons[reason]}": ${text}`);
    }
    const models = join(scratch, "data", "org.sonvera.Sonvera", "models");
    for (const [id] of MAKER_LAYOUTS) {
        const model = catalogModel(id);
        const [row] = await session.find(`[data-row-id="${rowIdOf(model)}"]`);
        await session.click(row);
        await rowChecked(rowIdOf(model));
        await footerShows(model.name);
        assert.ok(existsSync(join(models, model.files[model.quant].filename)), `${id}'s converted file`);
        const requests = await hub.log();
        for (const file of model.source.files)
            assert.ok(requests.some((r) => r.path.startsWith(`/${model.source.repository}/resolve/${model.source.revision}/${file}`)), `${id}: ${file} is fetched`);
    }
});

it("downloads a built-in Whisper record from its maker's checkpoint and switches to it", { skip: missing && "the trained models are not in the cache (scripts/setup)" }, async () => {
    // The page is open on the model the last test switched to.
    await session.waitFor(`return document.querySelectorAll('[data-row-id][aria-checked="true"]').length === 1;`, 60000);
    const hidden = await session.script(`return document.querySelector('[data-row-id="${BUILT_IN.id}"]') === null;`);
    assert.ok(hidden, "an older download that is not installed is not offered");

    // The page offers no such row to click: the download goes through the page's bridge, as any caller's.
    await session.script(
        `window.__builtIn = null;
         window.__SONVERA_IPC__.invoke("download_model", { modelId: "${BUILT_IN.id}" })
             .then(() => (window.__builtIn = { ok: true }), (e) => (window.__builtIn = { error: String(e) }));`,
    );
    const answer = await session.waitFor(`return window.__builtIn;`, 240000);
    assert.deepEqual(answer, { ok: true });
    const file = readFileSync(join(scratch, "data", "org.sonvera.Sonvera", "models", BUILT_IN.filename));
    assert.equal(file.subarray(0, 4).toString("latin1"), "GGUF", "our own file, under the record's name");
    const requests = await hub.log();
    for (const name of BUILT_IN.maker.files)
        assert.ok(requests.some((r) => r.path.startsWith(`/${BUILT_IN.maker.repository}/resolve/${BUILT_IN.maker.revision}/${name}`)), `${name} is fetched`);

    const text = await session.waitFor(`return document.querySelector('[data-row-id="${BUILT_IN.id}"]')?.textContent;`, 60000);
    assert.ok(text.includes("Whisper Small"), text);
    const [row] = await session.find(`[data-row-id="${BUILT_IN.id}"]`);
    await session.click(row);
    await rowChecked(BUILT_IN.id);
    await footerShows("Whisper Small");
});
