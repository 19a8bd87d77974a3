// How many history entries stay, and when old recordings are deleted.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { RecordingRetentionPeriod } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { TextInput } from "../../components/settings/TextInput";
import { useSettings } from "../../stores/useSettings";
import { parseHistoryLimit } from "./historyLimit";

const PERIODS = ["never", "preserve_limit", "days3", "weeks2", "months3"] as const;

export function HistoryLimitRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const stored = settings?.history_limit ?? 5;
    const [draft, setDraft] = useState(String(stored));
    useEffect(() => setDraft(String(stored)), [stored]);

    // The core prunes the history as soon as the limit is stored, so only a finished number is stored:
    // typing "100" must not prune to 1 and then to 10 on the way.
    const commit = () => {
        const limit = parseHistoryLimit(draft);
        if (limit === null || limit === stored) setDraft(String(stored));
        else void updateSetting("history_limit", limit);
    };
    const title = t("settings.debug.historyLimit.title");
    return (
        <SettingsRow title={title} description={t("settings.debug.historyLimit.description")} grouped={grouped}>
            <TextInput
                type="number"
                aria-label={title}
                min={0}
                max={1000}
                variant="compact"
                className="w-20"
                value={draft}
                disabled={isUpdating("history_limit")}
                onChange={(e) => setDraft(e.target.value)}
                onBlur={commit}
                onKeyDown={(e) => {
                    if (e.key === "Enter") commit();
                }}
            />
            <span className="text-sm">{t("settings.debug.historyLimit.entries")}</span>
        </SettingsRow>
    );
}

export function RecordingRetentionPeriodSelector({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const count = settings?.history_limit || 5;
    const title = t("settings.debug.recordingRetention.title");
    return (
        <SettingsRow title={title} description={t("settings.debug.recordingRetention.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                placeholder={t("settings.debug.recordingRetention.placeholder")}
                options={PERIODS.map((value) => ({
                    value,
                    label: t(`settings.debug.recordingRetention.options.${value}`, { count }),
                }))}
                selectedValue={settings?.recording_retention_period ?? "never"}
                disabled={isUpdating("recording_retention_period")}
                onSelect={(value) => void updateSetting("recording_retention_period", value as RecordingRetentionPeriod)}
            />
        </SettingsRow>
    );
}
