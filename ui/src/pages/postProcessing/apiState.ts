// What the API section shows for the settings record: the selected provider and its values.
import type { AppSettings, PostProcessProvider } from "../../bindings";

export type ApiState = {
    selectedId: string;
    provider: PostProcessProvider | undefined;
    baseUrl: string;
    apiFormat: "openai" | "anthropic";
    apiKey: string;
    model: string;
};

export function apiStateOf(settings: AppSettings | null): ApiState {
    const providers = settings?.post_process_providers ?? [];
    const selectedId = settings?.post_process_provider_id || providers[0]?.id || "openai";
    const provider = providers.find((p) => p.id === selectedId) ?? providers[0];
    return {
        selectedId,
        provider,
        baseUrl: provider?.base_url ?? "",
        apiFormat: provider?.api_format ?? "openai",
        apiKey: settings?.post_process_api_keys?.[selectedId] ?? "",
        model: settings?.post_process_models?.[selectedId] ?? "",
    };
}

// The fetched names, trimmed, without blanks or repeats, then the current model when it is not listed.
export function modelOptions(fetched: readonly string[] | undefined, current: string): string[] {
    const out: string[] = [];
    for (const raw of fetched ?? []) {
        const name = raw.trim();
        if (name !== "" && !out.includes(name)) out.push(name);
    }
    if (current.trim() !== "" && !out.includes(current)) out.push(current);
    return out;
}

// Whether choosing this provider fetches its model list at once.
export function fetchesOnChoice(provider: PostProcessProvider | undefined, storedKey: string): boolean {
    if (!provider || provider.id === "apple_intelligence") return false;
    if (provider.id === "custom") return provider.base_url.trim() !== "";
    return storedKey.trim() !== "";
}
