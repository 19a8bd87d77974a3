// Opens the newest release note the user has not seen, once, after an update.
import { useEffect, useRef, useState } from "react";
import { appVersion } from "../core/plugins";
import { useSettings } from "../stores/useSettings";
import { RELEASE_NOTES } from "./releaseNotes";
import { chooseReleaseNote, type ReleaseNote } from "./versions";
import { WhatsNewDialog } from "./WhatsNewDialog";

export function WhatsNewGate() {
    const { settings, isLoading, updateSetting } = useSettings();
    const [note, setNote] = useState<ReleaseNote | null>(null);
    const [open, setOpen] = useState(false);
    const dismissed = useRef<string | null>(null);
    const run = useRef(0);
    const enabled = settings?.show_whats_new_on_update ?? true;
    const lastSeen = settings?.whats_new_last_seen_version ?? "";
    const hasSettings = settings !== null;

    useEffect(() => {
        const current = ++run.current;
        if (isLoading || !hasSettings || !enabled) {
            setOpen(false);
            setNote(null);
            return;
        }
        appVersion()
            .then((version) => {
                if (current !== run.current) return;
                const chosen = chooseReleaseNote(RELEASE_NOTES, version, lastSeen);
                if (!chosen || chosen.version === dismissed.current) {
                    setOpen(false);
                    setNote(null);
                    return;
                }
                setNote(chosen);
                setOpen(true);
            })
            .catch((fault) => console.error("Failed to load release notes:", fault));
        return () => {
            if (current === run.current) run.current++;
        };
    }, [isLoading, hasSettings, enabled, lastSeen, settings]);

    if (!note) return null;
    const dismiss = () => {
        dismissed.current = note.version;
        setOpen(false);
        void updateSetting("whats_new_last_seen_version", note.version);
    };
    return <WhatsNewDialog note={note} open={open} onDismiss={dismiss} />;
}
