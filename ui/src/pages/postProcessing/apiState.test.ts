import { describe, expect, it } from "vitest";
import type { AppSettings } from "../../bindings";
import { apiStateOf, fetchesOnChoice, modelOptions } from "./apiState";

const providers = [
    { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1" },
    { id: "custom", label: "Custom", base_url: " ", api_format: "anthropic" as const },
];

describe("post-processing API state", () => {
    it("falls back to the first provider's rows but keeps the stored id for keys and models", () => {
        const state = apiStateOf({
            post_process_providers: providers,
            post_process_provider_id: "gone",
            post_process_api_keys: { gone: "k" },
            post_process_models: { openai: "m" },
        } as AppSettings);
        expect(state.selectedId).toBe("gone");
        expect(state.provider?.id).toBe("openai");
        expect([state.apiKey, state.model, state.apiFormat]).toEqual(["k", "", "openai"]);
        expect(apiStateOf({ post_process_providers: providers } as AppSettings).selectedId).toBe("openai");
        expect(apiStateOf(null).selectedId).toBe("openai");
    });

    it("lists fetched models trimmed and once, then the current model when unlisted", () => {
        expect(modelOptions([" a ", "", "b", "a"], "c")).toEqual(["a", "b", "c"]);
        expect(modelOptions(undefined, " ")).toEqual([]);
        expect(modelOptions(["a"], "a")).toEqual(["a"]);
    });

    it("fetches on choosing a provider with a key, or the custom one with a base URL", () => {
        expect(fetchesOnChoice(providers[0], "")).toBe(false);
        expect(fetchesOnChoice(providers[0], "sk")).toBe(true);
        expect(fetchesOnChoice(providers[1], "sk")).toBe(false);
        expect(fetchesOnChoice({ id: "custom", label: "C", base_url: "http://x" }, "")).toBe(true);
        expect(fetchesOnChoice({ id: "apple_intelligence", label: "A", base_url: "" }, "sk")).toBe(false);
    });
});
