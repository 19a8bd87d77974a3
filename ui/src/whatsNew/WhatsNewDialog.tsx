// One release note in a modal dialog; any way of closing it dismisses the note.
import { useTranslation } from "react-i18next";
import { ModalDialog } from "./ModalDialog";
import { ReleaseNoteView } from "./ReleaseNoteView";
import type { ReleaseNote } from "./versions";

type Props = { note: ReleaseNote; open: boolean; onDismiss: () => void };

export function WhatsNewDialog({ note, open, onDismiss }: Props) {
    const { t } = useTranslation();
    return (
        <ModalDialog
            open={open}
            title={t("whatsNew.title", { version: note.version })}
            closeLabel={t("common.close")}
            onOpenChange={(next) => {
                if (!next) onDismiss();
            }}
        >
            <ReleaseNoteView markdown={note.markdown} />
        </ModalDialog>
    );
}
