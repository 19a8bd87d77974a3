// Records a new key combination for one binding: from the core's key library while it records, or
// from the web view's own key events while every shortcut is suspended.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { commands } from "../bindings";
import { listen, type UnlistenFn } from "../core/ipc";
import { openUrl } from "../core/plugins";
import { SECURE_INPUT_HELP } from "../shell/SecureInputBanner";
import { useSettingsStore } from "../stores/settingsStore";
import { keyNameOf, orderedCombination, type OsType } from "./keyNames";

type Mode = "none" | "keyLibrary" | "suspended";

export type KeyLibraryEvent = { modifiers: string[]; key: string | null; is_key_down: boolean; hotkey_string: string };

export type CaptureOptions = { onDone?: () => void; inert?: boolean; escapeCancels?: boolean };

export type ShortcutCapture = {
    capturing: boolean;
    partial: string;
    start: () => Promise<boolean>;
    cancel: () => void;
};

// What the key library's events add up to; `commit` names the finished combination once.
export function keyLibraryRecorder(show: (partial: string) => void, commit: (binding: string) => void) {
    let withKey = "";
    let modifiersOnly = "";
    let done = false;
    return (event: KeyLibraryEvent) => {
        if (done) return;
        if (event.is_key_down) {
            if (event.hotkey_string === "") return;
            if (event.key) withKey = event.hotkey_string;
            else modifiersOnly = event.hotkey_string;
            show(event.hotkey_string);
        } else if (event.key) {
            const binding = withKey || event.hotkey_string;
            if (binding === "") return;
            done = true;
            commit(binding);
        } else if (event.modifiers.length === 0 && withKey === "" && modifiersOnly !== "") {
            done = true;
            commit(modifiersOnly);
        }
    };
}

// What the web view's key events add up to: a combination is done when every key is up again, and
// only the first one counts.
export function browserRecorder(os: OsType, show: (partial: string) => void, commit: (binding: string) => void) {
    const held = new Set<string>();
    const pressed: string[] = [];
    let done = false;
    return {
        down(event: KeyboardEvent) {
            event.preventDefault();
            if (done) return;
            const name = keyNameOf(event, os);
            held.add(name);
            if (!pressed.includes(name)) pressed.push(name);
            show(pressed.join("+"));
        },
        up(event: KeyboardEvent) {
            event.preventDefault();
            if (done) return;
            held.delete(keyNameOf(event, os));
            if (held.size === 0 && pressed.length > 0) {
                done = true;
                commit(orderedCombination(pressed));
            }
        },
    };
}

async function quietly(call: () => Promise<unknown>, what: string) {
    try {
        await call();
    } catch (fault) {
        console.error(what, fault);
    }
}

export function useShortcutCapture(bindingId: string, os: OsType, options: CaptureOptions = {}): ShortcutCapture {
    const { t } = useTranslation();
    const [capturing, setCapturing] = useState(false);
    const [partial, setPartial] = useState("");
    const mode = useRef<Mode>("none");
    const stopListening = useRef<(() => void) | null>(null);
    const latest = useRef(options);
    latest.current = options;

    const release = useCallback(() => {
        const held = mode.current;
        mode.current = "none";
        if (held === "keyLibrary") void quietly(() => commands.stopTarvoKeysRecording(), "Failed to stop key recording:");
        if (held === "suspended") void quietly(() => commands.resumeAllBindings(), "Failed to resume bindings:");
    }, []);

    const finish = useCallback(() => {
        stopListening.current?.();
        stopListening.current = null;
        setCapturing(false);
        setPartial("");
        release();
        latest.current.onDone?.();
    }, [release]);

    const commit = useCallback(
        async (binding: string) => {
            stopListening.current?.();
            stopListening.current = null;
            if (!latest.current.inert) {
                try {
                    await useSettingsStore.getState().updateBinding(bindingId, binding);
                } catch (fault) {
                    console.error("Failed to change binding:", fault);
                    toast.error(t("settings.general.shortcut.setFailed", { error: String(fault) }));
                }
            }
            finish();
        },
        [bindingId, finish, t],
    );

    const listenToKeyLibrary = useCallback(() => {
        let unlisten: UnlistenFn | null = null;
        let gone = false;
        const onEvent = keyLibraryRecorder(setPartial, (b) => void commit(b));
        void listen<KeyLibraryEvent>("tarvo-keys-event", (event) => onEvent(event.payload)).then((u) => {
            if (gone) u();
            else unlisten = u;
        });
        stopListening.current = () => {
            gone = true;
            unlisten?.();
        };
    }, [commit]);

    const listenToBrowser = useCallback(() => {
        const recorder = browserRecorder(os, setPartial, (b) => void commit(b));
        const down = (event: KeyboardEvent) => {
            if (latest.current.escapeCancels && event.key === "Escape") return;
            recorder.down(event);
        };
        const up = (event: KeyboardEvent) => {
            if (latest.current.escapeCancels && event.key === "Escape") return;
            recorder.up(event);
        };
        const escape = (event: KeyboardEvent) => {
            if (!latest.current.escapeCancels || event.key !== "Escape") return;
            event.preventDefault();
            event.stopPropagation();
            finish();
        };
        window.addEventListener("keydown", escape, true);
        window.addEventListener("keydown", down);
        window.addEventListener("keyup", up);
        stopListening.current = () => {
            window.removeEventListener("keydown", escape, true);
            window.removeEventListener("keydown", down);
            window.removeEventListener("keyup", up);
        };
    }, [commit, finish, os]);

    const start = useCallback(async () => {
        if (mode.current !== "none" || stopListening.current) return false;
        const inert = latest.current.inert ?? false;
        const keyLibrary = !inert && useSettingsStore.getState().settings?.keyboard_implementation === "tarvo_keys";
        if (keyLibrary) {
            let answer;
            try {
                answer = await commands.startTarvoKeysRecording(bindingId);
            } catch (fault) {
                answer = { status: "error" as const, error: String(fault) };
            }
            if (answer.status === "error") {
                if (answer.error.includes("secure-input-active"))
                    toast.error(t("settings.general.shortcut.secureInputBlocked"), {
                        action: {
                            label: t("secureInput.learnMore"),
                            onClick: () => void openUrl(SECURE_INPUT_HELP).catch(() => undefined),
                        },
                    });
                else toast.error(t("settings.general.shortcut.setFailed", { error: answer.error }));
                return false;
            }
            mode.current = "keyLibrary";
            listenToKeyLibrary();
        } else {
            if (!inert) {
                mode.current = "suspended";
                await quietly(() => commands.suspendAllBindings(), "Failed to suspend bindings:");
            }
            listenToBrowser();
        }
        setPartial("");
        setCapturing(true);
        return true;
    }, [bindingId, listenToBrowser, listenToKeyLibrary, t]);

    const cancel = useCallback(() => {
        if (stopListening.current) finish();
    }, [finish]);

    useEffect(
        () => () => {
            stopListening.current?.();
            stopListening.current = null;
            release();
        },
        [release],
    );

    return { capturing, partial, start, cancel };
}
