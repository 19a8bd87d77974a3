// The provider, its endpoint and format, its API key and its model.
import { CircleAlert, RefreshCcw } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { TextInput } from "../../components/settings/TextInput";
import { osFacts } from "../../core/ipc";
import { Tooltip } from "../../models/table/Tooltip";
import { useSettingsStore } from "../../stores/settingsStore";
import { useSettings } from "../../stores/useSettings";
import { apiStateOf, fetchesOnChoice, modelOptions } from "./apiState";
import { ModelSelect } from "./Select";

const K = "settings.postProcessing.api";

type BaseUrlProps = { providerId: string; stored: string; disabled: boolean; placeholder: string };

function BaseUrlField({ providerId, stored, disabled, placeholder }: BaseUrlProps) {
    const { t } = useTranslation();
    const { updatePostProcessBaseUrl } = useSettings();
    const [text, setText] = useState(stored);
    useEffect(() => setText(stored), [stored]);
    const field = (
        <TextInput
            aria-label={t(`${K}.baseUrl.title`)}
            className="w-[380px] max-w-full"
            value={text}
            placeholder={placeholder}
            disabled={disabled}
            onChange={(e) => setText(e.target.value)}
            onBlur={() => {
                const url = text.trim();
                if (url !== "" && url !== stored) void updatePostProcessBaseUrl(providerId, url);
            }}
        />
    );
    return disabled ? <Tooltip text={t(`${K}.baseUrl.managed`)}>{field}</Tooltip> : field;
}

// The key is never shown: the field starts empty and says whether a key is stored. Leaving it empty
// keeps the stored key; the remove button clears it.
function ApiKeyField({ providerId, hasKey, disabled }: { providerId: string; hasKey: boolean; disabled: boolean }) {
    const { t } = useTranslation();
    const { updatePostProcessApiKey, postProcessApiKeyErrors } = useSettings();
    const refused = postProcessApiKeyErrors[providerId];
    const [text, setText] = useState("");
    useEffect(() => setText(""), [providerId, hasKey]);
    return (
        <div className="flex min-w-0 max-w-full flex-col items-end gap-1">
            <TextInput
                type="password"
                autoComplete="off"
                aria-label={t(`${K}.apiKey.title`)}
                className="w-[320px] max-w-full"
                value={text}
                placeholder={t(`${K}.apiKey.placeholder`)}
                disabled={disabled}
                onChange={(e) => setText(e.target.value)}
                onBlur={() => {
                    const key = text.trim();
                    setText("");
                    if (key !== "") void updatePostProcessApiKey(providerId, key);
                }}
            />
            {refused !== undefined && (
                <p role="alert" className="max-w-[320px] text-right text-xs text-error">
                    {t(`${K}.apiKey.notStored`, { error: refused })}
                </p>
            )}
            <div className="flex items-center gap-2 text-xs text-ink-3">
                <span>{hasKey ? t(`${K}.apiKey.saved`) : t(`${K}.apiKey.notSaved`)}</span>
                {hasKey && (
                    <button
                        type="button"
                        disabled={disabled}
                        onClick={() => void updatePostProcessApiKey(providerId, "")}
                        className="text-error underline disabled:opacity-50"
                    >
                        {t(`${K}.apiKey.remove`)}
                    </button>
                )}
            </div>
        </div>
    );
}

export function PostProcessingSettingsApi() {
    const { t } = useTranslation();
    const {
        settings,
        isUpdating,
        postProcessModelOptions,
        setPostProcessProvider,
        updatePostProcessApiFormat,
        updatePostProcessModel,
        fetchPostProcessModels,
    } = useSettings();
    const [appleUnavailable, setAppleUnavailable] = useState(false);
    const state = apiStateOf(settings);
    const { selectedId, provider } = state;
    // The on-device system model exists only on macOS; elsewhere it is offered only when already chosen.
    const mac = osFacts().type === "macos";
    const providers = (settings?.post_process_providers ?? []).filter(
        (p) => mac || p.id !== "apple_intelligence" || p.id === selectedId,
    );
    const busy = (kind: string) => isUpdating(`post_process_${kind}:${selectedId}`);
    const options = modelOptions(postProcessModelOptions[selectedId], state.model);
    const isCustom = provider?.id === "custom";
    const isApple = provider?.id === "apple_intelligence";

    const choose = async (id: string) => {
        setAppleUnavailable(false);
        if (id === selectedId) return;
        if (id === "apple_intelligence") {
            try {
                if (!(await commands.checkAppleIntelligenceAvailable())) setAppleUnavailable(true);
            } catch (fault) {
                console.error("Failed to check Apple Intelligence availability:", fault);
                setAppleUnavailable(true);
            }
        }
        await setPostProcessProvider(id);
        const after = useSettingsStore.getState().settings;
        const chosen = after?.post_process_providers?.find((p) => p.id === id);
        if (fetchesOnChoice(chosen, after?.post_process_api_keys?.[id] ?? "")) void fetchPostProcessModels(id);
    };

    const providerTitle = t(`${K}.provider.title`);
    const fetching = busy("models_fetch");
    return (
        <SettingsGroup title={t(`${K}.title`)}>
            <SettingsRow title={providerTitle} description={t(`${K}.provider.description`)}>
                <Dropdown
                    ariaLabel={providerTitle}
                    options={providers.map((p) => ({ value: p.id, label: p.label }))}
                    selectedValue={provider?.id ?? null}
                    onSelect={(id) => void choose(id)}
                />
            </SettingsRow>
            {isApple ? (
                appleUnavailable && (
                    <div role="alert" className="flex items-start gap-2 bg-error-wash p-3 text-sm text-error">
                        <CircleAlert size={16} aria-hidden className="mt-0.5 shrink-0" />
                        {t(`${K}.appleIntelligence.unavailable`)}
                    </div>
                )
            ) : (
                <>
                    {isCustom && (
                        <SettingsRow title={t(`${K}.apiFormat.title`)} description={t(`${K}.apiFormat.description`)} grouped>
                            <Dropdown
                                ariaLabel={t(`${K}.apiFormat.title`)}
                                options={[
                                    { value: "openai", label: t(`${K}.apiFormat.openai`) },
                                    { value: "anthropic", label: t(`${K}.apiFormat.anthropic`) },
                                ]}
                                selectedValue={state.apiFormat}
                                disabled={busy("api_format")}
                                onSelect={(format) => {
                                    if (format !== state.apiFormat)
                                        void updatePostProcessApiFormat(selectedId, format as "openai" | "anthropic");
                                }}
                            />
                        </SettingsRow>
                    )}
                    {isCustom && (
                        <SettingsRow title={t(`${K}.baseUrl.title`)} description={t(`${K}.baseUrl.description`)} grouped>
                            <BaseUrlField
                                providerId={selectedId}
                                stored={state.baseUrl}
                                disabled={busy("base_url")}
                                placeholder={t(
                                    state.apiFormat === "anthropic" ? `${K}.baseUrl.placeholderAnthropic` : `${K}.baseUrl.placeholder`,
                                )}
                            />
                        </SettingsRow>
                    )}
                    <SettingsRow title={t(`${K}.apiKey.title`)} description={t(`${K}.apiKey.description`)} grouped>
                        <ApiKeyField providerId={selectedId} hasKey={state.apiKey.trim() !== ""} disabled={busy("api_key")} />
                    </SettingsRow>
                    <SettingsRow
                        title={t(`${K}.model.title`)}
                        description={t(isCustom ? `${K}.model.descriptionCustom` : `${K}.model.descriptionDefault`)}
                        layout="stacked"
                        grouped
                    >
                        <div className="flex items-center gap-2">
                            <ModelSelect
                                className="min-w-0 flex-1"
                                ariaLabel={t(`${K}.model.title`)}
                                value={state.model}
                                options={options.map((name) => ({ value: name, label: name }))}
                                placeholder={t(options.length > 0 ? `${K}.model.placeholderWithOptions` : `${K}.model.placeholderNoOptions`)}
                                disabled={busy("model")}
                                isLoading={fetching}
                                onChange={(model) => void updatePostProcessModel(selectedId, (model ?? "").trim())}
                            />
                            <button
                                type="button"
                                aria-label={t(`${K}.model.refreshModels`)}
                                disabled={fetching}
                                onClick={() => void fetchPostProcessModels(selectedId)}
                                className="rounded-md border border-line-strong p-2 hover:border-logo-primary disabled:opacity-50"
                            >
                                <RefreshCcw size={16} aria-hidden className={fetching ? "animate-spin" : ""} />
                            </button>
                        </div>
                    </SettingsRow>
                </>
            )}
        </SettingsGroup>
    );
}
