// The Post Process page in Chromium against the fake core.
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

const provider = (id, label, base_url, api_format = "openai") => ({ id, label, base_url, api_format });
const SECRET = "sk-live-0123456789abcdef";

const scenario = ({ settings = {}, ...rest } = {}) => ({
    settings: {
        theme: "system",
        app_language: "en",
        onboarding_completed: true,
        post_process_enabled: true,
        post_process_providers: [
            provider("openai", "OpenAI", "https://api.openai.com/v1"),
            provider("groq", "Groq", "https://api.groq.com/openai/v1"),
            provider("custom", "Custom", "http://localhost:11434/v1"),
        ],
        post_process_provider_id: "openai",
        post_process_api_keys: { openai: SECRET },
        post_process_models: { openai: "gpt-4o-mini" },
        post_process_prompts: [{ id: "default", name: "Improve", prompt: "Improve this: ${output}" }],
        post_process_selected_prompt_id: "default",
        bindings: {
            transcribe_with_post_process: {
                id: "transcribe_with_post_process",
                name: "Post",
                description: "Post",
                default_binding: "alt+shift+space",
                current_binding: "alt+shift+space",
            },
        },
        ...settings,
    },
    providerModels: { openai: ["gpt-4o", " gpt-4o ", "", "gpt-4o-mini"], custom: ["llama3"] },
    ...rest,
});

async function openPage(options = {}) {
    const opened = await harness.open("/", { scenario: scenario(options), colorScheme: options.colorScheme });
    await opened.page.getByRole("button", { name: "Post Process" }).click();
    await opened.page.getByRole("button", { name: "Provider" }).waitFor();
    return opened;
}

const pickProvider = async (page, label) => {
    await page.getByRole("button", { name: "Provider" }).click();
    await page.getByRole("option", { name: label }).click();
};

describe("post-processing api section", () => {
    it("offers the on-device Apple model on macOS only, unless it is the chosen provider", async () => {
        const withApple = (os, chosen = "openai") => ({
            os: { platform: os, type: os, arch: "x86_64" },
            settings: {
                post_process_providers: [
                    provider("openai", "OpenAI", "https://api.openai.com/v1"),
                    provider("apple_intelligence", "Apple Intelligence", "apple-intelligence://local"),
                ],
                post_process_provider_id: chosen,
            },
        });
        for (const [options, listed] of [
            [withApple("linux"), ["OpenAI"]],
            [withApple("macos"), ["OpenAI", "Apple Intelligence"]],
            [withApple("linux", "apple_intelligence"), ["OpenAI", "Apple Intelligence"]],
        ]) {
            const { page, context } = await openPage(options);
            await page.getByRole("button", { name: "Provider" }).click();
            assert.deepEqual(await page.getByRole("option").allTextContents(), listed);
            await context.close();
        }
    });

    it("never shows a stored key and stores a new one when the field is left", async () => {
        const { page, context, calls } = await openPage();
        const field = page.getByLabel("API Key", { exact: true });
        assert.equal(await field.inputValue(), "");
        assert.equal(await field.getAttribute("type"), "password");
        await page.getByText("A key is saved").waitFor();
        assert.equal((await page.content()).includes(SECRET), false);

        await field.fill("   ");
        await field.blur();
        await field.fill("  sk-new  ");
        await field.blur();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.post_process_api_keys.openai === "sk-new");
        assert.deepEqual(await calls("change_post_process_api_key_setting"), [{ providerId: "openai", apiKey: "sk-new" }]);
        assert.equal(await field.inputValue(), "");
        await context.close();
    });

    it("fetches models on choosing a provider only with a key, or for the custom provider with a base URL", async () => {
        const { page, context, calls } = await openPage({ settings: { post_process_provider_id: "custom" } });
        await pickProvider(page, "Groq");
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.post_process_provider_id === "groq");
        assert.deepEqual(await calls("fetch_post_process_models"), []);
        await pickProvider(page, "Custom");
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("fetch_post_process_models").length === 1);
        assert.deepEqual(await calls("fetch_post_process_models"), [{ providerId: "custom" }]);
        await page.getByRole("button", { name: "API Format" }).waitFor();
        await context.close();
    });

    it("keeps the stored base URL when the field is left empty and clears the model for a new one", async () => {
        const { page, context, calls } = await openPage({
            settings: { post_process_provider_id: "custom", post_process_models: { custom: "llama3" } },
        });
        const url = page.getByRole("textbox", { name: "Base URL" });
        await url.fill("");
        await url.blur();
        assert.deepEqual(await calls("change_post_process_base_url_setting"), []);
        await url.fill(" http://127.0.0.1:8080/v1 ");
        await url.blur();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.post_process_models.custom === "");
        assert.deepEqual(await calls("change_post_process_base_url_setting"), [
            { providerId: "custom", baseUrl: "http://127.0.0.1:8080/v1" },
        ]);
        assert.equal(await url.inputValue(), "http://127.0.0.1:8080/v1");
        await context.close();
    });

    it("lists fetched models once each and stores a typed model the provider does not list", async () => {
        const { page, context } = await openPage();
        await page.getByRole("button", { name: "Refresh models" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("fetch_post_process_models").length === 1);
        const box = page.getByRole("combobox", { name: "Model" });
        await box.click();
        assert.deepEqual(await page.getByRole("option").allTextContents(), ["gpt-4o", "gpt-4o-mini"]);
        await box.fill("my-own-model");
        await page.getByRole("option", { name: 'Use "my-own-model"' }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.post_process_models.openai === "my-own-model");
        await page.getByText("my-own-model", { exact: true }).waitFor();
        await context.close();
    });
});

describe("post-processing prompts", () => {
    it("creates a prompt and selects it, and keeps Update off for added spaces only", async () => {
        const { page, context, calls } = await openPage();
        const update = page.getByRole("button", { name: "Update Prompt" });
        const name = page.getByRole("textbox", { name: "Prompt Label" });
        assert.equal(await name.inputValue(), "Improve");
        await name.fill("  Improve  ");
        assert.equal(await update.isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Delete Prompt" }).isDisabled(), true);

        await page.getByRole("button", { name: "Create New Prompt" }).click();
        assert.equal(await name.inputValue(), "");
        const create = page.getByRole("button", { name: "Create Prompt", exact: true });
        assert.equal(await create.isDisabled(), true);
        await name.fill(" Summary ");
        await page.getByRole("textbox", { name: "Prompt Instructions" }).fill(" Summarise: ${output} ");
        await create.click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.post_process_prompts.length === 2);
        assert.deepEqual(await calls("add_post_process_prompt"), [{ name: "Summary", prompt: "Summarise: ${output}" }]);
        await page.getByRole("button", { name: "Update Prompt" }).waitFor();
        assert.equal(await page.getByRole("button", { name: "Selected Prompt" }).textContent(), "Summary");
        assert.equal(await page.getByRole("button", { name: "Delete Prompt" }).isDisabled(), false);

        await page.getByRole("button", { name: "Delete Prompt" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.settings.post_process_prompts.length === 1);
        assert.equal(await page.getByRole("button", { name: "Selected Prompt" }).textContent(), "Improve");
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openPage({ colorScheme, settings: { post_process_provider_id: "custom" } });
            await page.setViewportSize({ width: 1000, height: 1200 });
            await page.getByRole("textbox", { name: "Base URL" }).waitFor();
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `post-processing-${colorScheme}.png`), fullPage: true });
            }
            await context.close();
        });
    }
});
