// The main window's shell, models page and footer in Chromium against the fake core.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startHarness } from "./harness.mjs";

let harness;
before(async () => {
    harness = await startHarness();
});
after(async () => {
    await harness?.close();
});

const hub = (id) => ({ HuggingFace: { repo_id: `sonvera/${id}-gguf`, revision: "0".repeat(40) } });
const model = (id, name, extra = {}) => ({
    id,
    name,
    description: `${name} speech model`,
    filename: `${id}-Q8_0.gguf`,
    source: hub(id),
    size_mb: 80,
    is_downloaded: false,
    is_downloading: false,
    partial_size: 0,
    accuracy_score: 0,
    speed_score: 0,
    supports_translation: false,
    is_recommended: false,
    supported_languages: ["en"],
    supports_language_selection: false,
    is_custom: false,
    supports_streaming: false,
    supports_language_detection: false,
    download_unavailable: null,
    ...extra,
});

const models = () => [
    model("moonshine-tiny", "Moonshine Tiny", { is_downloaded: true, size_mb: 29 }),
    model("moonshine-base", "Moonshine Base", { is_downloaded: true, size_mb: 66 }),
    model("whisper-base", "Whisper Base", { supported_languages: ["en", "de", "fr"], supports_translation: true }),
    model("moonshine-streaming-tiny", "Moonshine Streaming Tiny", { supports_streaming: true, size_mb: 35 }),
    model("my-model", "My Model", { is_custom: true, is_downloaded: true, source: "Local", filename: "my-model-q5_k_m.gguf" }),
];

const scenario = (extra = {}) => ({
    settings: { theme: "system", app_language: "en", onboarding_completed: true, spoken_languages: ["en"] },
    models: models(),
    currentModel: "moonshine-tiny",
    ...extra,
});

async function openModels(options = {}) {
    const opened = await harness.open("/", { scenario: scenario(options.scenario), colorScheme: options.colorScheme });
    await opened.page.getByRole("button", { name: "Models" }).click();
    await opened.page.getByRole("radiogroup", { name: "Speech models" }).waitFor();
    return opened;
}

const row = (page, id) => page.locator(`[data-row-id="${id}"]`);
const errors = (console) => console.filter((m) => m.type === "error" || m.type === "pageerror");

describe("main window", () => {
    it("lists the sections and shows Debug only in debug mode, toggled by Shift+Control+D", async () => {
        const { page, context, calls, console } = await harness.open("/", { scenario: scenario() });
        const nav = page.getByRole("navigation");
        await nav.getByRole("button", { name: "General" }).waitFor();
        const labels = async () => (await nav.getByRole("button").allTextContents()).map((t) => t.trim());
        assert.deepEqual(await labels(), ["General", "History", "Models", "Advanced", "About"]);
        await page.keyboard.press("Shift+Control+D");
        await nav.getByRole("button", { name: "Debug" }).waitFor();
        assert.deepEqual(await calls("change_debug_mode_setting"), [{ enabled: true }]);
        // The input simulator and the shortcuts are set up once the settings are shown.
        assert.equal((await calls("initialize_input_simulator")).length, 1);
        assert.equal((await calls("initialize_shortcuts")).length, 1);
        assert.deepEqual(errors(console), []);
        await context.close();
    });

    it("queues dropped files and the tray's file request, then shows History", async () => {
        const { page, context, calls } = await harness.open("/", {
            scenario: { ...scenario(), dialogAnswer: ["/home/u/talk.mp3"] },
        });
        await page.getByRole("navigation").waitFor();
        await page.waitForFunction(() => window.__FAKE_CORE__.listenerCount("sonvera://drag-drop") === 1);
        // A drag that passes over the window shows the overlay and queues nothing; only the drop does.
        const drag = (payload) => page.evaluate((p) => window.__FAKE_CORE__.emit("sonvera://drag-drop", p), payload);
        await drag({ type: "enter", paths: [] });
        await drag({ type: "over" });
        assert.equal(await page.getByText("Drop to transcribe").count(), 0);
        await drag({ type: "enter", paths: ["/home/u/a.wav", "/home/u/broken.txt"] });
        await page.getByText("Drop to transcribe").waitFor();
        await drag({ type: "leave" });
        await page.getByText("Drop to transcribe").waitFor({ state: "detached" });
        assert.deepEqual(await calls("transcribe_file"), []);
        await drag({ type: "enter", paths: ["/home/u/a.wav", "/home/u/broken.txt"] });
        await page.getByText("Drop to transcribe").waitFor();
        await drag({ type: "drop", paths: ["/home/u/a.wav", "/home/u/broken.txt"] });
        await page.getByText("Drop to transcribe").waitFor({ state: "detached" });
        await page.getByText("Couldn't read audio from broken.txt.").waitFor();
        await page.getByRole("heading", { name: "History" }).waitFor();
        await page.getByRole("button", { name: "Models" }).click();
        await page.evaluate(() => window.__FAKE_CORE__.emit("transcribe-file-requested", null));
        await page.getByRole("heading", { name: "History" }).waitFor();
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("transcribe_file").length === 3);
        assert.deepEqual(
            (await calls("transcribe_file")).map((a) => a.path),
            ["/home/u/a.wav", "/home/u/broken.txt", "/home/u/talk.mp3"],
        );
        await context.close();
    });

    it("draws toasts in the theme's colours", async () => {
        for (const [theme, background, text] of [
            ["dark", "rgb(44, 43, 41)", "rgb(251, 251, 251)"],
            ["light", "rgb(251, 251, 251)", "rgb(15, 15, 15)"],
        ]) {
            const base = scenario();
            const { page, context } = await harness.open("/", { scenario: { ...base, settings: { ...base.settings, theme } } });
            await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
            await page.waitForFunction(() => window.__FAKE_CORE__.listenerCount("model-state-changed") >= 2);
            await page.evaluate(() => window.__FAKE_CORE__.emit("model-state-changed", { event_type: "loading_failed", model_name: "", error: "bad file" }));
            const toast = page.locator("[data-sonner-toast]").first();
            await toast.waitFor();
            const colours = await toast.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]);
            assert.deepEqual(colours, [background, text], theme);
            await context.close();
        }
    });

    it("turns a failed model load into a toast", async () => {
        const { page, context } = await harness.open("/", { scenario: scenario() });
        await page.getByRole("navigation").waitFor();
        await page.waitForFunction(() => window.__FAKE_CORE__.listenerCount("model-state-changed") >= 2);
        await page.evaluate(() =>
            window.__FAKE_CORE__.emit("model-state-changed", { event_type: "loading_failed", model_name: "", error: "bad file" }),
        );
        await page.getByText("Failed to load model: unknown model").waitFor();
        await page.getByText("bad file").first().waitFor();
        await context.close();
    });
});

describe("models page", () => {
    it("lists installed models first with the active one checked, and the footer names it", async () => {
        const { page, context, console } = await openModels();
        assert.equal(await row(page, "moonshine-tiny").getAttribute("aria-checked"), "true");
        assert.equal(await row(page, "moonshine-base").getAttribute("aria-checked"), "false");
        const ids = await page.locator("[data-row-id]").evaluateAll((rows) => rows.map((r) => r.dataset.rowId));
        assert.deepEqual(ids.slice(0, 3), ["moonshine-tiny", "moonshine-base", "my-model"]);
        await row(page, "my-model").getByText("Added from your models folder. Not graded.").waitFor();
        await page.getByRole("contentinfo").getByText("Moonshine Tiny").waitFor();
        assert.deepEqual(errors(console), []);
        await context.close();
    });

    it("downloads a model with progress, then switches to it", async () => {
        const { page, context, calls } = await openModels({ scenario: { downloadSteps: 6, downloadStepMs: 120 } });
        await row(page, "whisper-base").click();
        await row(page, "whisper-base").getByText(/% of 80\.0 MB, then switches/).waitFor();
        await page.getByRole("contentinfo").getByText(/Downloading \d+%/).waitFor();
        await page.waitForFunction(
            () => document.querySelector('[data-row-id="whisper-base"]')?.getAttribute("aria-checked") === "true",
            null,
            { timeout: 10000 },
        );
        assert.deepEqual(await calls("download_model"), [{ modelId: "whisper-base" }]);
        assert.deepEqual((await calls("set_active_model")).at(-1), { modelId: "whisper-base" });
        await context.close();
    });

    it("says why a model cannot be downloaded, and a click on it fetches nothing", async () => {
        const gated = (m) => (m.id === "whisper-base" ? { ...m, download_unavailable: "gated" } : m);
        const { page, context, calls } = await openModels({ scenario: { models: models().map(gated) } });
        await row(page, "whisper-base").getByText("Not downloadable: its maker shares it only on request.").waitFor();
        await row(page, "whisper-base").click();
        await page.waitForTimeout(200);
        assert.deepEqual(await calls("download_model"), []);
        await context.close();
    });

    it("switches once to the model it downloaded, so a click right after switches again", async () => {
        // Loads take a while and the core refuses a switch while one runs, as the real core does.
        const { page, context, calls } = await openModels({ scenario: { downloadSteps: 2, downloadStepMs: 50, loadMs: 300 } });
        const checked = (id) =>
            page.waitForFunction((id) => document.querySelector(`[data-row-id="${id}"]`)?.getAttribute("aria-checked") === "true", id, {
                timeout: 10000,
            });
        await row(page, "whisper-base").click();
        await checked("whisper-base");
        await page.getByRole("contentinfo").getByText("Whisper Base").waitFor();
        // A moment later, when the footer's own switch to the downloaded model would be loading it again.
        await page.waitForTimeout(300);
        await row(page, "moonshine-tiny").click();
        await checked("moonshine-tiny");
        // Past any delayed switch: the user's choice stays.
        await page.waitForTimeout(800);
        assert.equal(await row(page, "moonshine-tiny").getAttribute("aria-checked"), "true");
        await page.getByRole("contentinfo").getByText("Moonshine Tiny").waitFor();
        assert.deepEqual(await calls("set_active_model"), [{ modelId: "whisper-base" }, { modelId: "moonshine-tiny" }]);
        await context.close();
    });

    it("has the footer switch to a model whose download ended with no switch of its own", async () => {
        const { page, context, calls } = await openModels();
        await page.evaluate(() => window.__FAKE_CORE__.emit("model-download-complete", "moonshine-base"));
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("set_active_model").length > 0);
        await page.getByRole("contentinfo").getByText("Moonshine Base").waitFor();
        assert.deepEqual(await calls("set_active_model"), [{ modelId: "moonshine-base" }]);
        await context.close();
    });

    it("stops a download from its row", async () => {
        const { page, context, calls } = await openModels({ scenario: { downloadSteps: 50, downloadStepMs: 100 } });
        await row(page, "whisper-base").click();
        await page.getByRole("button", { name: "Stop downloading Whisper Base" }).click();
        await row(page, "whisper-base").getByText("Whisper Base speech model").waitFor();
        assert.deepEqual(await calls("cancel_download"), [{ modelId: "whisper-base" }]);
        assert.deepEqual(await calls("set_active_model"), []);
        await context.close();
    });

    it("searches by name words and language names, filters by tag and clears with Escape", async () => {
        const { page, context } = await openModels();
        const search = page.getByRole("searchbox", { name: "Search models" });
        await search.fill("whisper base");
        await page.waitForFunction(() => document.querySelectorAll("[data-row-id]").length === 1);
        await search.fill("german");
        assert.deepEqual(
            await page.locator("[data-row-id]").evaluateAll((rows) => rows.map((r) => r.dataset.rowId)),
            ["whisper-base"],
        );
        await search.fill("zzz");
        await page.getByText("Nothing matches “zzz”. Try a language, or a family like Whisper or Parakeet").waitFor();
        await page.keyboard.press("Escape");
        assert.equal(await search.inputValue(), "");
        await page.getByRole("button", { name: "Live preview" }).click();
        assert.deepEqual(
            await page.locator("[data-row-id]").evaluateAll((rows) => rows.map((r) => r.dataset.rowId)),
            ["moonshine-streaming-tiny"],
        );
        await context.close();
    });

    it("types into the search from anywhere and walks the rows with the arrow keys", async () => {
        const { page, context } = await openModels();
        await page.locator("h1").click();
        await page.keyboard.type("moon");
        const search = page.getByRole("searchbox", { name: "Search models" });
        assert.equal(await search.inputValue(), "moon");
        // The walk starts at the checked row.
        await search.press("ArrowDown");
        await search.press("Enter");
        await page.waitForFunction(
            () => document.querySelector('[data-row-id="moonshine-base"]')?.getAttribute("aria-checked") === "true",
        );
        await context.close();
    });

    it("deletes an installed model after confirmation", async () => {
        const { page, context, calls } = await openModels();
        await row(page, "moonshine-base").hover();
        await page.getByRole("button", { name: "Delete Moonshine Base" }).click();
        await row(page, "moonshine-base").getByText("Delete Moonshine Base? It frees 66.0 MB.").waitFor();
        await row(page, "moonshine-base").getByRole("button", { name: "Delete", exact: true }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("delete_model").length === 1);
        assert.deepEqual(await calls("delete_model"), [{ modelId: "moonshine-base" }]);
        await context.close();
    });

    it("offers retired models for deletion, except the one in use", async () => {
        const retired = [
            { id: "old-a", name: "Old A", size_mb: 500, replacement_repo: "x" },
            { id: "moonshine-tiny", name: "In use", size_mb: 50, replacement_repo: "y" },
        ];
        const { page, context, calls } = await openModels({ scenario: { retiredModels: retired } });
        await page.getByText("They're taking up 500 MB on your computer.").waitFor();
        await page.getByRole("button", { name: "Delete models" }).click();
        await page.getByText("Deleted old models").waitFor();
        assert.deepEqual(await calls("delete_retired_model"), [{ modelId: "old-a" }]);
        await context.close();
    });

    it("explains the grades in the legend, for the processor on a machine without a graphics processor", async () => {
        const { page, context } = await openModels();
        await page.getByRole("button", { name: "How models are graded" }).click();
        const dialog = page.getByRole("dialog", { name: "How models are graded" });
        await dialog.getByText("under 5%").waitFor();
        await dialog.getByText(/test laptop’s processor/).waitFor();
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        await context.close();
    });

    it("switches the accuracy columns to dense and to one overall column as languages grow", async () => {
        const withLanguages = (spoken_languages) => ({
            settings: { theme: "system", app_language: "en", onboarding_completed: true, spoken_languages },
        });
        const header = (page) => page.getByTestId("model-table-header").innerText();
        let opened = await openModels({ scenario: withLanguages(["en", "de", "fr", "es"]) });
        assert.match(await header(opened.page), /EN\s+DE\s+FR\s+ES/);
        assert.equal(await opened.page.locator('[data-row-id="whisper-base"] [data-grade]').count(), 4);
        await opened.context.close();
        opened = await openModels({ scenario: withLanguages(["en", "de", "fr", "es", "it", "ja"]) });
        assert.match(await header(opened.page), /ALL/);
        assert.equal(await opened.page.locator('[data-row-id="whisper-base"] [data-grade]').count(), 1);
        // A model that lacks a spoken language gets a dash overall.
        assert.equal(await opened.page.locator('[data-row-id="moonshine-streaming-tiny"] [data-grade]').innerText(), "\u2014");
        await opened.context.close();
    });

    it("explains a grade in a tooltip after the pointer rests on it", async () => {
        const { page, context } = await openModels();
        // The catalog has no English accuracy for the streaming model.
        await page.locator('[data-row-id="moonshine-streaming-tiny"] [data-grade]').hover();
        const tip = page.getByRole("tooltip");
        await tip.getByText("English accuracy").waitFor();
        await tip.getByText("This model understands English, but we haven't measured how well yet").waitFor();
        await page.mouse.move(5, 5);
        await tip.waitFor({ state: "detached" });
        await context.close();
    });

    it("draws its own scrollbar thumb, which scrolls the list when dragged", async () => {
        const many = Array.from({ length: 30 }, (_, i) => model(`extra-${i}`, `Extra ${i}`, { is_downloaded: true }));
        const { page, context } = await openModels({ scenario: { models: [...models(), ...many] } });
        await page.setViewportSize({ width: 1000, height: 600 });
        await page.getByRole("button", { name: /Show \d+ more/ }).click();
        const list = page.getByRole("radiogroup", { name: "Speech models" });
        await list.hover();
        const thumb = page.getByTestId("scroll-thumb");
        const box = await thumb.boundingBox();
        assert.ok(box && box.height >= 32);
        await page.mouse.move(box.x + box.width / 2, box.y + 5);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width / 2, box.y + 105, { steps: 5 });
        await page.mouse.up();
        assert.ok((await list.evaluate((el) => el.scrollTop)) > 100);
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openModels({ colorScheme });
            await page.setViewportSize({ width: 1000, height: 720 });
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `models-${colorScheme}.png`) });
            }
            await context.close();
        });
    }
});
