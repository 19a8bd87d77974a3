// The Debug section: logging, timing values, sounds and microphones, and previews of the onboarding,
// What's New and the model migration, for support work.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import type { AppSettings, LogLevel } from "../../bindings";
import { Button } from "../../components/settings/Button";
import { Dropdown } from "../../components/settings/Dropdown";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { Slider } from "../../components/settings/Slider";
import { ToggleRow } from "../../components/settings/ToggleRow";
import { osFacts } from "../../core/ipc";
import { useSettings } from "../../stores/useSettings";
import { latestReleaseNote } from "../../whatsNew/releaseNotes";
import type { ReleaseNote } from "../../whatsNew/versions";
import { WhatsNewDialog } from "../../whatsNew/WhatsNewDialog";
import { SettingToggle } from "../advanced/settingToggle";
import { ClamshellMicrophoneSelector, SoundThemeRow } from "./DeviceAndSoundRows";
import { KeyboardDiagnostic } from "./KeyboardDiagnostic";
import { LiveLogs } from "./LiveLogs";

const LOG_LEVELS: LogLevel[] = ["error", "warn", "info", "debug", "trace"];
export const ONBOARDING_STEPS = ["welcome", "permissions", "model", "demo", "try", "done"] as const;

type NumberKey = {
    [K in keyof AppSettings]-?: NonNullable<AppSettings[K]> extends number ? K : never;
}[keyof AppSettings];

type SliderSpec = { key: NumberKey; textKey: string; unset: number; min: number; max: number; step: number; unit?: string };

const SLIDERS: Record<string, SliderSpec> = {
    threshold: { key: "word_correction_threshold", textKey: "wordCorrectionThreshold", unset: 0.18, min: 0, max: 1, step: 0.01 },
    pasteDelay: { key: "paste_delay_ms", textKey: "pasteDelay", unset: 60, min: 10, max: 5000, step: 10, unit: "ms" },
    pasteDelayAfter: { key: "paste_delay_after_ms", textKey: "pasteDelayAfter", unset: 60, min: 10, max: 5000, step: 10, unit: "ms" },
    hold: { key: "hold_threshold_ms", textKey: "holdThreshold", unset: 300, min: 100, max: 1000, step: 50, unit: "ms" },
    buffer: { key: "extra_recording_buffer_ms", textKey: "recordingBuffer", unset: 0, min: 0, max: 1500, step: 50, unit: "ms" },
    window: { key: "language_detection_window_secs", textKey: "languageDetectionWindow", unset: 5, min: 2, max: 30, step: 1, unit: "s" },
};

function SettingSlider({ spec, grouped }: { spec: SliderSpec; grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, resetSetting, isUpdating } = useSettings();
    return (
        <Slider
            grouped={grouped}
            label={t(`settings.debug.${spec.textKey}.title`)}
            description={t(`settings.debug.${spec.textKey}.description`)}
            value={(settings?.[spec.key] as number | undefined) ?? spec.unset}
            min={spec.min}
            max={spec.max}
            step={spec.step}
            formatValue={(v) => (spec.unit ? `${v}${spec.unit}` : v.toFixed(2))}
            onChange={(v) => void updateSetting(spec.key, v)}
            onReset={() => void resetSetting(spec.key)}
            isResetting={isUpdating(spec.key)}
        />
    );
}

function LogLevelRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, isLoading, updateSetting, isUpdating } = useSettings();
    const shown = settings?.log_level ?? "debug";
    const title = t("settings.debug.logLevel.title");
    return (
        <SettingsRow title={title} description={t("settings.debug.logLevel.description")} grouped={grouped}>
            <Dropdown
                ariaLabel={title}
                options={LOG_LEVELS.map((value) => ({ value, label: value[0]?.toUpperCase() + value.slice(1) }))}
                selectedValue={shown}
                disabled={isLoading || !settings || isUpdating("log_level")}
                onSelect={(value) => {
                    if (value === shown) return;
                    updateSetting("log_level", value as LogLevel).catch((fault) =>
                        console.error("Failed to update log level:", fault),
                    );
                }}
            />
        </SettingsRow>
    );
}

function WhatsNewPreviewRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const [busy, setBusy] = useState(false);
    const [note, setNote] = useState<ReleaseNote | null>(null);
    const preview = () => {
        setBusy(true);
        try {
            const latest = latestReleaseNote();
            if (latest) setNote(latest);
            else toast.info(t("settings.debug.whatsNewPreview.noNotes"));
        } catch (fault) {
            console.error("Failed to preview release notes:", fault);
            toast.error(t("settings.debug.whatsNewPreview.error"));
        } finally {
            setBusy(false);
        }
    };
    return (
        <SettingsRow title={t("settings.debug.whatsNewPreview.title")} description={t("settings.debug.whatsNewPreview.description")} grouped={grouped}>
            <Button variant="secondary" size="sm" disabled={busy} onClick={preview}>
                {t("settings.debug.whatsNewPreview.button")}
            </Button>
            {note && <WhatsNewDialog note={note} open onDismiss={() => setNote(null)} />}
        </SettingsRow>
    );
}

function UpdateChecksRow({ grouped }: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating, updateChecksLocked } = useSettings();
    const locked = updateChecksLocked === true;
    // Linux has no update feed: that, not the system switch, is why the row is off there.
    const lockedKey =
        osFacts().platform === "linux"
            ? "settings.debug.updateChecks.noFeedDescription"
            : "settings.debug.updateChecks.lockedDescription";
    return (
        <ToggleRow
            grouped={grouped}
            label={t("settings.debug.updateChecks.label")}
            description={t(locked ? lockedKey : "settings.debug.updateChecks.description")}
            checked={locked ? false : (settings?.update_checks_enabled ?? true)}
            disabled={updateChecksLocked !== false}
            isUpdating={isUpdating("update_checks_enabled")}
            onChange={(enabled) => void updateSetting("update_checks_enabled", enabled)}
        />
    );
}

export type DebugActions = {
    onPreviewOnboarding: (step: string) => void;
    onRunOnboarding: () => void;
    onRunModelMigration: () => void;
};

export function DebugSettings({ onPreviewOnboarding, onRunOnboarding, onRunModelMigration }: DebugActions) {
    const { t } = useTranslation();
    const os = osFacts().type;
    const row = (key: string, control: ReactNode) => (
        <SettingsRow title={t(`settings.debug.${key}.title`)} description={t(`settings.debug.${key}.description`)}>
            {control}
        </SettingsRow>
    );
    return (
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-6">
            <SettingsGroup title={t("settings.debug.title")}>
                <LogLevelRow />
                <WhatsNewPreviewRow />
                {row(
                    "onboardingPreview",
                    <Dropdown
                        ariaLabel={t("settings.debug.onboardingPreview.title")}
                        placeholder={t("settings.debug.onboardingPreview.choose")}
                        options={ONBOARDING_STEPS.map((step) => ({
                            value: step,
                            label: t(`settings.debug.onboardingPreview.screens.${step}`),
                        }))}
                        selectedValue={null}
                        onSelect={onPreviewOnboarding}
                    />,
                )}
                {row(
                    "onboardingRun",
                    <Button variant="secondary" size="sm" onClick={onRunOnboarding}>
                        {t("settings.debug.onboardingRun.button")}
                    </Button>,
                )}
                {row(
                    "modelMigration",
                    <Button variant="secondary" size="sm" onClick={onRunModelMigration}>
                        {t("settings.debug.modelMigration.button")}
                    </Button>,
                )}
                <UpdateChecksRow />
                <SoundThemeRow />
                <SettingSlider spec={SLIDERS.threshold as SliderSpec} />
                <SettingSlider spec={SLIDERS.pasteDelay as SliderSpec} />
                <SettingSlider spec={SLIDERS.pasteDelayAfter as SliderSpec} />
                {(os === "macos" || os === "windows") && (
                    <SettingToggle
                        setting="reliable_paste"
                        textKey="settings.debug.reliablePaste"
                        labelKey="settings.debug.reliablePaste.title"
                        unset={false}
                    />
                )}
                <SettingSlider spec={SLIDERS.hold as SliderSpec} />
                <SettingSlider spec={SLIDERS.buffer as SliderSpec} />
                <SettingSlider spec={SLIDERS.window as SliderSpec} />
                <SettingToggle setting="always_on_microphone" textKey="settings.debug.alwaysOnMicrophone" unset={false} />
                <ClamshellMicrophoneSelector />
                {os === "macos" && <KeyboardDiagnostic />}
                <LiveLogs />
            </SettingsGroup>
        </div>
    );
}
