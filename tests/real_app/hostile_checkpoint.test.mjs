// A stranger's checkpoint in the real application window: the catalog's SenseVoice Small served from a
// hub on the loopback interface with a model.pt whose pickle holds itself (12 bytes that sent the
// converter into endless recursion). Its conversion runs in a child process: the download fails with the
// reason in the window, the window stays up, and a cancel ends the child at once, even one that is frozen
// mid-conversion, leaving no model file, no partial file and no temporary folder.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, it } from "node:test";
import { fixtureRepo, startMakerHub } from "./maker_checkpoint.mjs";
import { startDriver } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const cache = process.env.SONVERA_MODEL_CACHE ?? "";
const tiny = "sonvera/moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf";
const missing = !existsSync(join(cache, "moonshine-tiny-Q8_0.gguf")) && "the trained models are not in the cache (scripts/setup)";
const catalog = JSON.parse(readFileSync(join(here, "..", "..", "src", "catalog", "catalog.json"), "utf8"));
const catalogModel = (id) => catalog.models.find((m) => m.id === id);
const sense = catalogModel("SenseVoiceSmall");
const senseRow = `${sense.repository}/${sense.files[sense.quant].filename}`;
const CONVERSION_FAILED = "The model's files could not be converted: ";

function crc32(bytes) {
    let crc = ~0;
    for (const byte of bytes) {
        crc ^= byte;
        for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
    }
    return ~crc >>> 0;
}

// A zip that stores one entry, as torch saves a checkpoint.
function storedZip(name, data) {
    const nameBytes = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    const directoryAt = local.length + nameBytes.length + data.length;
    const end = Buffer.alloc(22);
    end.writeUInt32LE(0x06054b50, 0);
    end.writeUInt16LE(1, 8);
    end.writeUInt16LE(1, 10);
    end.writeUInt32LE(central.length + nameBytes.length, 12);
    end.writeUInt32LE(directoryAt, 16);
    return Buffer.concat([local, nameBytes, data, central, nameBytes, end]);
}

// PROTO 2, EMPTY_DICT, BINPUT 0, SHORT_BINUNICODE "a", BINGET 0, SETITEM, STOP: {"a": itself}.
const SELF_REFERENCING_PICKLE = Buffer.from([0x80, 0x02, 0x7d, 0x71, 0x00, 0x8c, 0x01, 0x61, 0x68, 0x00, 0x73, 0x2e]);

let driver;
let session;
let hub;
let scratch;
let appPid;

before(async () => {
    if (missing) return;
    scratch = mkdtempSync(join(tmpdir(), "sonvera-app-"));
    const app = join(scratch, "data", "org.sonvera.Sonvera");
    mkdirSync(join(app, "models"), { recursive: true });
    copyFileSync(join(cache, "moonshine-tiny-Q8_0.gguf"), join(app, "models", "moonshine-tiny-Q8_0.gguf"));
    const settings = { onboarding_completed: true, show_whats_new_on_update: false, selected_model: tiny, spoken_languages: ["en"] };
    writeFileSync(join(app, "settings_store.json"), JSON.stringify({ settings }));
    mkdirSync(join(scratch, "run"), { mode: 0o700 });
    mkdirSync(join(scratch, "tmp"));
    mkdirSync(join(scratch, "no-whisper"));
    const crafted = join(scratch, "model.pt");
    writeFileSync(crafted, storedZip("archive/data.pkl", SELF_REFERENCING_PICKLE));
    const repos = Object.assign(
        fixtureRepo(catalogModel(catalog.languageDetector).source, "ecapa_tdnn"),
        fixtureRepo(sense.source, "sensevoice"),
    );
    repos[sense.source.repository].files["model.pt"] = crafted;
    hub = await startMakerHub(scratch, join(scratch, "no-whisper"), 0, repos, 420);
    Object.assign(process.env, {
        XDG_DATA_HOME: join(scratch, "data"),
        XDG_RUNTIME_DIR: join(scratch, "run"),
        HF_HOME: join(scratch, "hf"),
        HF_ENDPOINT: `http://127.0.0.1:${hub.port}`,
        SONVERA_APP_LOG: join(scratch, "app.log"),
        SONVERA_PID_FILE: join(scratch, "app.pid"),
        // The application's temporary folder, where the conversion child's private folder is made.
        TMPDIR: join(scratch, "tmp"),
    });
    driver = await startDriver();
    session = await driver.newSession();
    appPid = Number(readFileSync(join(scratch, "app.pid"), "utf8"));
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const alive = (pid) => existsSync(`/proc/${pid}`);
const modelsFolder = () => readdirSync(join(scratch, "data", "org.sonvera.Sonvera", "models")).sort();
const leftInTmp = () => readdirSync(join(scratch, "tmp")).filter((name) => name.startsWith("sonvera-"));

const openModelsPage = async () => {
    await session.waitFor(`return [...document.querySelectorAll("nav button")].some((b) => b.textContent.trim() === "Models");`, 60000);
    await session.script(`[...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === "Models").click();`);
    await session.waitFor(`return document.querySelector('[data-row-id="${tiny}"]')?.getAttribute("aria-checked") === "true";`, 120000);
};
const cancelButton = `document.querySelector('[data-row-id="${senseRow}"] button[aria-label^="Stop downloading"]')`;
const startDownload = () => session.script(`document.querySelector('[data-row-id="${senseRow}"]').click();`);
const downloadEnded = () => session.waitFor(`return ${cancelButton} === null;`, 120000);

// The application's conversion child, if one runs now: a child of any of its threads started with the
// converter's switch.
function conversionChild() {
    let tasks;
    try {
        tasks = readdirSync(`/proc/${appPid}/task`);
    } catch {
        return undefined;
    }
    for (const task of tasks) {
        let children = "";
        try {
            children = readFileSync(`/proc/${appPid}/task/${task}/children`, "utf8");
        } catch {
            continue;
        }
        for (const pid of children.split(" ").filter(Boolean)) {
            try {
                if (readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[1] === "--convert-worker") return Number(pid);
            } catch {
                // gone already
            }
        }
    }
    return undefined;
}

it("fails the download of a checkpoint that crashes the converter with the reason, and the window stays up", { skip: missing, timeout: 300000 }, async () => {
    await openModelsPage();
    await session.script(`document.querySelectorAll("[data-sonner-toast]").forEach((t) => t.remove());`);
    await startDownload();
    const shown = await session.waitFor(
        `const t = [...document.querySelectorAll("[data-sonner-toast]")].map((e) => e.textContent).find((t) => t.includes(${JSON.stringify(CONVERSION_FAILED)})); return t ?? false;`,
        180000,
    );
    assert.ok(shown.includes(CONVERSION_FAILED), shown);
    console.log(`the window shows: ${shown}`);
    await downloadEnded();
    // The application and its window are still there and answer.
    assert.ok(alive(appPid), "the application is running");
    const checked = await session.script(`return document.querySelector('[data-row-id="${tiny}"]')?.getAttribute("aria-checked");`);
    assert.equal(checked, "true", "the models page still answers, with the installed model selected");
    assert.deepEqual(modelsFolder(), ["moonshine-tiny-Q8_0.gguf"], "no model file and no partial file");
    assert.deepEqual(leftInTmp(), [], "no temporary folder or file of the conversion");
});

it("a cancel ends the conversion child at once, even one frozen mid-conversion, and leaves nothing", { skip: missing, timeout: 300000 }, async () => {
    await openModelsPage();
    // The checkpoint is in the hub cache now, so its conversion starts at once. The child is frozen as
    // soon as it appears, so it cannot finish (or crash) by itself; a child missed is tried again.
    let frozen;
    for (let attempt = 0; attempt < 10 && !frozen; attempt++) {
        await downloadEnded();
        await startDownload();
        const until = Date.now() + 30000;
        while (Date.now() < until && !frozen) {
            const pid = conversionChild();
            if (pid !== undefined) {
                try {
                    process.kill(pid, "SIGSTOP");
                    // A child that ended already cannot be stopped: it waits to be reaped instead.
                    if (readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]?.[0] === "T") frozen = pid;
                } catch {
                    // ended before it could be stopped
                }
            }
            if (!frozen && (await session.script(`return ${cancelButton} === null;`))) break;
        }
    }
    assert.ok(frozen, "the conversion child was seen");
    await session.script(`${cancelButton}.click();`);
    for (let i = 0; i < 600 && alive(frozen); i++) await sleep(50);
    assert.ok(!alive(frozen), "the cancelled child is gone");
    await downloadEnded();
    assert.ok(alive(appPid), "the application is running");
    assert.deepEqual(modelsFolder(), ["moonshine-tiny-Q8_0.gguf"], "no model file and no partial file");
    assert.deepEqual(leftInTmp(), [], "no temporary folder or file of the conversion");
});
