// Follows the two permissions dictation needs until both are granted: a first check, requests, a poll
// while the user is in the system's settings, and rechecks when the window gains the focus. It also
// switches on the input simulator and the shortcuts as soon as accessibility is granted.
import { useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { commands } from "../../bindings";
import {
    checkAccessibilityPermission,
    checkMicrophonePermission,
    requestAccessibilityPermission,
    requestMicrophonePermission,
} from "../../core/plugins";
import i18n from "../../i18n";
import { useSettingsStore } from "../../stores/settingsStore";

export type PermissionStatus = "checking" | "needed" | "waiting" | "granted";

export type PermissionMonitor = {
    platform: "macos";
    microphone: PermissionStatus;
    accessibility: PermissionStatus;
    checked: boolean;
    needed: boolean;
    allGranted: boolean;
    microphoneAsked: boolean;
    requestMicrophone(): void;
    requestAccessibility(): void;
};

const POLL_MS = 1000;
const POLL_FAILURES = 3;
const WAITING_RECHECK_MS = 15000;
const PROMPT_RECHECK_MS = 1000;

type Statuses = { microphone: PermissionStatus; accessibility: PermissionStatus };

const checkBoth = () => Promise.all([checkAccessibilityPermission(), checkMicrophonePermission()]);

async function initialiseInput(): Promise<void> {
    try {
        await Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]);
    } catch (fault) {
        console.warn("Failed to initialize after permission grant:", fault);
    }
}

function refreshDevices(): Promise<unknown> {
    const settings = useSettingsStore.getState();
    return Promise.all([settings.refreshAudioDevices(), settings.refreshOutputDevices()]);
}

export function usePermissionMonitor(preview: boolean): PermissionMonitor {
    const [statuses, setStatuses] = useState<Statuses>({ microphone: "checking", accessibility: "checking" });
    const [needed, setNeeded] = useState(false);
    const [microphoneAsked, setMicrophoneAsked] = useState(false);
    const current = useRef(statuses);
    current.current = statuses;
    const poll = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
    const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
    const live = useRef(true);

    const update = (change: (s: Statuses) => Statuses) => {
        if (!live.current) return;
        current.current = change(current.current);
        setStatuses(current.current);
    };
    const later = (ms: number, run: () => void) => {
        const timer = setTimeout(() => {
            timers.current.delete(timer);
            run();
        }, ms);
        timers.current.add(timer);
    };

    useEffect(() => {
        live.current = true;
        if (preview) {
            update(() => ({ microphone: "needed", accessibility: "needed" }));
            setNeeded(true);
            return;
        }
        void (async () => {
            try {
                const [accessibility, microphone] = await checkBoth();
                if (accessibility) await initialiseInput();
                update(() => ({
                    accessibility: accessibility ? "granted" : "needed",
                    microphone: microphone ? "granted" : "needed",
                }));
                setNeeded(!(accessibility && microphone));
                if (accessibility && microphone) await refreshDevices();
            } catch (fault) {
                console.error("Failed to check macOS permissions:", fault);
                toast.error(i18n.t("onboarding.permissions.errors.checkFailed"));
                update(() => ({ accessibility: "needed", microphone: "needed" }));
                setNeeded(true);
            }
        })();
        const onFocus = () => void recheck();
        window.addEventListener("focus", onFocus);
        const pending = timers.current;
        return () => {
            live.current = false;
            window.removeEventListener("focus", onFocus);
            clearInterval(poll.current);
            poll.current = undefined;
            for (const timer of pending) clearTimeout(timer);
            pending.clear();
        };
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [preview]);

    const anyWaiting = () => current.current.microphone === "waiting" || current.current.accessibility === "waiting";

    async function recheck() {
        if (preview || !anyWaiting()) return;
        try {
            const [accessibility, microphone] = await checkBoth();
            const settle = (status: PermissionStatus, granted: boolean): PermissionStatus =>
                status === "waiting" ? (granted ? "granted" : "needed") : status;
            update((s) => ({
                accessibility: settle(s.accessibility, accessibility),
                microphone: settle(s.microphone, microphone),
            }));
        } catch (fault) {
            console.warn("Failed to recheck permissions:", fault);
        }
    }

    function startPolling() {
        if (poll.current !== undefined) return;
        let failures = 0;
        poll.current = setInterval(() => {
            void (async () => {
                try {
                    const [accessibility, microphone] = await checkBoth();
                    if (accessibility && current.current.accessibility !== "granted") void initialiseInput();
                    update((s) => ({
                        accessibility: accessibility ? "granted" : s.accessibility,
                        microphone: microphone ? "granted" : s.microphone,
                    }));
                    failures = 0;
                    if (accessibility && microphone) {
                        clearInterval(poll.current);
                        poll.current = undefined;
                        void refreshDevices();
                    }
                } catch (fault) {
                    console.error("Error checking permissions:", fault);
                    failures += 1;
                    if (failures >= POLL_FAILURES) {
                        clearInterval(poll.current);
                        poll.current = undefined;
                        toast.error(i18n.t("onboarding.permissions.errors.checkFailed"));
                    }
                }
            })();
        }, POLL_MS);
    }

    function startWaiting(which: keyof Statuses) {
        const first = !anyWaiting();
        update((s) => ({ ...s, [which]: "waiting" }));
        if (first) later(WAITING_RECHECK_MS, () => document.hasFocus() && void recheck());
        startPolling();
    }

    async function requestMicrophone() {
        if (preview) return;
        try {
            if (microphoneAsked) {
                const opened = await commands.openMicrophonePrivacySettings();
                if (opened.status === "error") {
                    toast.error(i18n.t("onboarding.permissions.errors.requestFailed"), { description: opened.error });
                    return;
                }
            } else {
                await requestMicrophonePermission();
                later(PROMPT_RECHECK_MS, () => document.hasFocus() && void recheck());
            }
            setMicrophoneAsked(true);
            startWaiting("microphone");
        } catch (fault) {
            console.error("Failed to request microphone permission:", fault);
            toast.error(i18n.t("onboarding.permissions.errors.requestFailed"));
        }
    }

    async function requestAccessibility() {
        if (preview) return;
        try {
            await requestAccessibilityPermission();
            startWaiting("accessibility");
        } catch (fault) {
            console.error("Failed to request accessibility permission:", fault);
            toast.error(i18n.t("onboarding.permissions.errors.requestFailed"));
        }
    }

    const checked = statuses.microphone !== "checking" && statuses.accessibility !== "checking";
    const allGranted = statuses.microphone === "granted" && statuses.accessibility === "granted";
    return useMemo(
        () => ({
            platform: "macos" as const,
            ...statuses,
            checked,
            needed,
            allGranted,
            microphoneAsked,
            requestMicrophone: () => void requestMicrophone(),
            requestAccessibility: () => void requestAccessibility(),
        }),
        // eslint-disable-next-line react-hooks/exhaustive-deps
        [statuses, checked, needed, allGranted, microphoneAsked],
    );
}
