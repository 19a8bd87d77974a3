// The prompts: choose one, edit it, create a new one or delete one.
import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { commands } from "../../bindings";
import { Button } from "../../components/settings/Button";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { TextArea, TextInput } from "../../components/settings/TextInput";
import { useSettings } from "../../stores/useSettings";

const K = "settings.postProcessing.prompts";
const filled = (text: string) => text.trim() !== "";

export function PostProcessingSettingsPrompts() {
    const { t } = useTranslation();
    const { settings, updateSetting, refreshSettings, isUpdating } = useSettings();
    const prompts = settings?.post_process_prompts ?? [];
    const selectedId = settings?.post_process_selected_prompt_id ?? null;
    const selected = prompts.find((p) => p.id === selectedId) ?? null;
    const [creating, setCreating] = useState(false);
    const [name, setName] = useState("");
    const [instructions, setInstructions] = useState("");

    useEffect(() => {
        if (creating) return;
        setName(selected?.name ?? "");
        setInstructions(selected?.prompt ?? "");
    }, [creating, selected?.id, selected?.name, selected?.prompt]);

    const select = (id: string) => {
        if (!id) return;
        void updateSetting("post_process_selected_prompt_id", id);
        setCreating(false);
    };
    const create = async () => {
        if (!filled(name) || !filled(instructions)) return;
        try {
            const answer = await commands.addPostProcessPrompt(name.trim(), instructions.trim());
            if (answer.status !== "ok") return;
            await refreshSettings();
            select(answer.data.id);
        } catch (fault) {
            console.error("Failed to create prompt:", fault);
        }
    };
    const update = async () => {
        if (!selected || !filled(name) || !filled(instructions)) return;
        try {
            await commands.updatePostProcessPrompt(selected.id, name.trim(), instructions.trim());
            await refreshSettings();
        } catch (fault) {
            console.error("Failed to update prompt:", fault);
        }
    };
    const remove = async () => {
        if (!selected) return;
        try {
            await commands.deletePostProcessPrompt(selected.id);
            await refreshSettings();
            setCreating(false);
        } catch (fault) {
            console.error("Failed to delete prompt:", fault);
        }
    };

    const changed = selected !== null && (name.trim() !== selected.name || instructions.trim() !== selected.prompt.trim());
    const fields = (
        <>
            <label className="flex flex-col gap-1 text-sm font-medium">
                {t(`${K}.promptLabel`)}
                <TextInput
                    variant="compact"
                    value={name}
                    placeholder={t(`${K}.promptLabelPlaceholder`)}
                    onChange={(e) => setName(e.target.value)}
                />
            </label>
            <label className="flex flex-col gap-1 text-sm font-medium">
                {t(`${K}.promptInstructions`)}
                <TextArea
                    value={instructions}
                    placeholder={t(`${K}.promptInstructionsPlaceholder`)}
                    onChange={(e) => setInstructions(e.target.value)}
                />
            </label>
            <p className="text-xs text-ink-3">
                <Trans i18nKey={`${K}.promptTip`} components={{ code: <code className="rounded-sm bg-wash px-1 font-mono" /> }} />
            </p>
        </>
    );
    const title = t(`${K}.selectedPrompt.title`);
    return (
        <SettingsGroup title={t(`${K}.title`)}>
            <SettingsRow title={title} description={t(`${K}.selectedPrompt.description`)} layout="stacked">
                <div className="flex flex-col gap-3">
                    <div className="flex flex-wrap items-center gap-2">
                        <Dropdown
                            className="flex-1"
                            ariaLabel={title}
                            options={prompts.map((p) => ({ value: p.id, label: p.name }))}
                            selectedValue={creating ? null : selectedId}
                            placeholder={t(prompts.length === 0 ? `${K}.noPrompts` : `${K}.selectPrompt`)}
                            disabled={isUpdating("post_process_selected_prompt_id") || creating}
                            onSelect={select}
                        />
                        <Button
                            variant="primary"
                            disabled={creating}
                            className="shrink-0"
                            onClick={() => {
                                setCreating(true);
                                setName("");
                                setInstructions("");
                            }}
                        >
                            {t(`${K}.createNew`)}
                        </Button>
                    </div>
                    {creating ? (
                        <>
                            {fields}
                            <div className="flex gap-2">
                                <Button
                                    variant="primary"
                                    disabled={!filled(name) || !filled(instructions)}
                                    onClick={() => void create()}
                                >
                                    {t(`${K}.createPrompt`)}
                                </Button>
                                <Button variant="secondary" onClick={() => setCreating(false)}>
                                    {t(`${K}.cancel`)}
                                </Button>
                            </div>
                        </>
                    ) : selected ? (
                        <>
                            {fields}
                            <div className="flex gap-2">
                                <Button
                                    variant="primary"
                                    disabled={!filled(name) || !filled(instructions) || !changed}
                                    onClick={() => void update()}
                                >
                                    {t(`${K}.updatePrompt`)}
                                </Button>
                                <Button variant="secondary" disabled={prompts.length <= 1} onClick={() => void remove()}>
                                    {t(`${K}.deletePrompt`)}
                                </Button>
                            </div>
                        </>
                    ) : (
                        <p className="text-sm text-ink-3">{t(prompts.length > 0 ? `${K}.selectToEdit` : `${K}.createFirst`)}</p>
                    )}
                </div>
            </SettingsRow>
        </SettingsGroup>
    );
}
