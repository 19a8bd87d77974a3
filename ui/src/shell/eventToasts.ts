// The core's error events as toasts in the main window.
import type { TFunction } from "i18next";
import { toast } from "sonner";
import { commands, type StartUpNotice } from "../bindings";
import { listen, osFacts, type UnlistenFn } from "../core/ipc";

type RecordingError = { error_type?: string; detail?: string | null };
type UserNotice = { level?: "info" | "error"; title?: string; body?: string };
type ModelState = { event_type?: string; model_name?: string | null; error?: string | null };
type HistoryNotKept = { lost?: "recording" | "entry"; error?: string };

function micDeniedText(t: TFunction, exists: (key: string) => boolean): string {
    const key = `errors.micPermissionDenied.${osFacts().platform}`;
    return exists(key) ? t(key) : t("errors.micPermissionDenied.generic");
}

export function listenForErrorToasts(t: TFunction, exists: (key: string) => boolean): Promise<UnlistenFn[]> {
    return Promise.all([
        listen<RecordingError>("recording-error", ({ payload }) => {
            if (payload?.error_type === "microphone_permission_denied")
                toast.error(t("errors.micPermissionDeniedTitle"), { description: micDeniedText(t, exists) });
            else if (payload?.error_type === "no_input_device")
                toast.error(t("errors.noInputDeviceTitle"), { description: t("errors.noInputDevice") });
            else if (payload?.error_type === "microphone_lost")
                toast.error(t("errors.microphoneLost"), { description: payload.detail ?? undefined, duration: Infinity });
            else toast.error(t("errors.recordingFailed", { error: payload?.detail ?? "Unknown error" }));
        }),
        listen<string>("transcription-error", ({ payload }) =>
            toast.error(t("errors.transcriptionFailedTitle"), { description: payload }),
        ),
        listen("paste-error", () => toast.error(t("errors.pasteFailedTitle"), { description: t("errors.pasteFailed") })),
        // A dictation that did not arrive, a shortcut that cannot be had, a choice made for this desktop.
        listen<UserNotice>("user-notice", ({ payload }) =>
            payload?.level === "info"
                ? toast.info(payload.title ?? "", { description: payload.body })
                : toast.error(payload?.title ?? "", { description: payload?.body, duration: Infinity }),
        ),
        // The core says each kind of loss once; it stays until dismissed, since the window may be hidden.
        listen<HistoryNotKept>("history-not-kept", ({ payload }) =>
            toast.warning(t(payload?.lost === "recording" ? "notices.historyRecordingNotKept" : "notices.historyEntryNotKept"), {
                description: payload?.error,
                duration: Infinity,
            }),
        ),
        listen<ModelState>("model-state-changed", ({ payload }) => {
            if (payload?.event_type !== "loading_failed") return;
            const model = payload.model_name ? payload.model_name : t("errors.modelLoadFailedUnknown");
            toast.error(t("errors.modelLoadFailed", { model }), { description: payload.error ?? undefined });
        }),
    ]);
}

const NOTICE_KEYS: Record<StartUpNotice["kind"], string> = {
    history_database_kept: "notices.historyDatabaseKept",
    settings_file_kept: "notices.settingsFileKept",
    settings_file_repaired: "notices.settingsFileRepaired",
};

// Files the start-up could not read and kept aside: said once, and kept on screen until dismissed.
export async function showStartUpNotices(t: TFunction): Promise<void> {
    const notices = await commands.takeStartUpNotices();
    for (const notice of notices)
        toast.warning(t(NOTICE_KEYS[notice.kind], { path: notice.kept_as }), { duration: Infinity });
}
