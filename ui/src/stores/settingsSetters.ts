// Which core command stores each setting, and how its value is sent.
import { toast } from "sonner";
import { commands, type AppSettings, type Result } from "../bindings";

export type SettingKey = keyof AppSettings;
type Setter<K extends SettingKey> = (value: AppSettings[K]) => Promise<Result<unknown, string>>;
export type SetterTable = { [K in SettingKey]?: Setter<K> };

// A setter whose answer the state examines reports a refusal as this.
export class SetterRefused extends Error {}

// The pages show and store "Default" for the system device; the core takes "default".
const deviceArgument = (value: string | null | undefined) =>
    value === "Default" || value === null || value === undefined ? "default" : value;

function refusedOnError(answer: Result<unknown, string>): Result<unknown, string> {
    if (answer.status === "error") throw new SetterRefused(answer.error);
    return answer;
}

export const SETTERS: SetterTable = {
    audio_feedback: (v) => commands.changeAudioFeedbackSetting(v as boolean),
    audio_feedback_volume: (v) => commands.changeAudioFeedbackVolumeSetting(v as number),
    sound_theme: (v) => commands.changeSoundThemeSetting(v as string),
    start_hidden: (v) => commands.changeStartHiddenSetting(v as boolean),
    spoken_languages: (v) => commands.changeSpokenLanguagesSetting(v as string[]),
    show_whats_new_on_update: (v) => commands.changeShowWhatsNewOnUpdateSetting(v as boolean),
    whats_new_last_seen_version: (v) => commands.changeWhatsNewLastSeenVersionSetting(v as string),
    shortcut_activation: (v) => commands.changeShortcutActivationSetting(v as NonNullable<typeof v>),
    hold_threshold_ms: (v) => commands.changeHoldThresholdMsSetting(v as number),
    translate_to_english: (v) => commands.changeTranslateToEnglishSetting(v as boolean),
    selected_language: (v) => commands.changeSelectedLanguageSetting(v as string),
    overlay_position: (v) => commands.changeOverlayPositionSetting(v as string),
    debug_mode: (v) => commands.changeDebugModeSetting(v as boolean),
    word_correction_threshold: (v) => commands.changeWordCorrectionThresholdSetting(v as number),
    paste_delay_ms: (v) => commands.changePasteDelayMsSetting(v as number),
    paste_delay_after_ms: (v) => commands.changePasteDelayAfterMsSetting(v as number),
    reliable_paste: (v) => commands.changeReliablePasteSetting(v as boolean),
    paste_method: (v) => commands.changePasteMethodSetting(v as string),
    typing_tool: (v) => commands.changeTypingToolSetting(v as string),
    external_script_path: (v) => commands.changeExternalScriptPathSetting(v ?? null),
    clipboard_handling: (v) => commands.changeClipboardHandlingSetting(v as string),
    auto_submit: (v) => commands.changeAutoSubmitSetting(v as boolean),
    auto_submit_key: (v) => commands.changeAutoSubmitKeySetting(v as string),
    post_process_enabled: (v) => commands.changePostProcessEnabledSetting(v as boolean),
    mute_while_recording: (v) => commands.changeMuteWhileRecordingSetting(v as boolean),
    append_trailing_space: (v) => commands.changeAppendTrailingSpaceSetting(v as boolean),
    app_language: (v) => commands.changeAppLanguageSetting(v as string),
    theme: (v) => commands.changeThemeSetting(v as string),
    experimental_enabled: (v) => commands.changeExperimentalEnabledSetting(v as boolean),
    lazy_stream_close: (v) => commands.changeLazyStreamCloseSetting(v as boolean),
    overlay_style: (v) => commands.changeOverlayStyleSetting(v as string),
    vad_enabled: (v) => commands.changeVadEnabledSetting(v as boolean),
    long_form_chunking: (v) => commands.changeLongFormChunkingSetting(v as boolean),
    filler_word_removal_enabled: (v) => commands.changeFillerWordRemovalEnabledSetting(v as boolean),
    chinese_script: (v) => commands.changeChineseScriptSetting(v as NonNullable<typeof v>),
    show_tray_icon: (v) => commands.changeShowTrayIconSetting(v as boolean),
    transcribe_accelerator: (v) => commands.changeTranscribeAcceleratorSetting(v as NonNullable<typeof v>),
    language_detection: (v) => commands.changeLanguageDetectionSetting(v as NonNullable<typeof v>),

    always_on_microphone: (v) => commands.updateMicrophoneMode(v as boolean),
    autostart_enabled: (v) => commands.changeAutostartSetting(v as boolean),
    update_checks_enabled: (v) => commands.changeUpdateChecksSetting(v as boolean),
    selected_microphone: (v) => commands.setSelectedMicrophone(deviceArgument(v)),
    selected_channel: async (v) => refusedOnError(await commands.setSelectedChannel(v ?? null)),
    clamshell_microphone: (v) => commands.setClamshellMicrophone(v === "Default" ? "default" : (v as string)),
    selected_output_device: (v) => commands.setSelectedOutputDevice(deviceArgument(v)),
    recording_retention_period: (v) => commands.updateRecordingRetentionPeriod(v as string),
    custom_words: (v) => commands.updateCustomWords(v as string[]),
    history_limit: (v) => commands.updateHistoryLimit(v as number),
    post_process_selected_prompt_id: (v) => commands.setPostProcessSelectedPrompt(v as string),
    log_level: (v) => commands.setLogLevel(v as NonNullable<typeof v>),
    vad_backend: async (v) => {
        const answer = await commands.changeVadBackendSetting(v as NonNullable<typeof v>);
        if (answer.status === "error") toast.error(answer.error);
        return refusedOnError(answer);
    },
    transcribe_gpu_device: (v) => commands.changeTranscribeGpuDevice(v ?? null),
    extra_recording_buffer_ms: (v) => commands.changeExtraRecordingBufferSetting(v as number),
    language_detection_window_secs: (v) => commands.changeLanguageDetectionWindowSetting(v as number),
};

// Keys that change only the page's copy, without a word: other actions store them.
export const SILENT_KEYS: ReadonlySet<SettingKey> = new Set<SettingKey>(["bindings", "selected_model"]);
