// The final panel under the menu bar icon: languages, model, shortcut and the start-at-login switch.
import { ChevronRight } from "lucide-react";
import { useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Switch } from "../../components/settings/Switch";
import { formatLanguageList } from "../../languages/spokenLanguages";
import type { CatalogModel } from "../../models/catalogTypes";
import { useOnboarding } from "../onboardingState";
import { osFacts } from "../../core/ipc";
import { osTypeOf } from "../../shortcuts/keyNames";
import { useShortcutCapture } from "../../shortcuts/useShortcutCapture";
import { useOutsidePointer } from "../../shortcuts/watchOutsidePointer";
import { formatKeycapText, Keycaps, PartialKeys } from "./Keycaps";
import { MenuBarIcon } from "./MenuBarIcon";
import { useShortcut } from "./DemoStep";

type Props = {
    model: CatalogModel | undefined;
    ready: boolean;
    download: ReactNode;
    keysDown: boolean;
    onEdit: (step: "welcome" | "model") => void;
};

export function ReadyPanel({ model, ready, download, keysDown, onEdit }: Props) {
    const { t, i18n } = useTranslation();
    const languages = useOnboarding((s) => s.languages);
    const atLogin = useOnboarding((s) => s.atLogin);
    const set = useOnboarding((s) => s.set);
    const shortcut = useShortcut();
    const languageList = formatLanguageList(languages, i18n.language);
    const row = "flex w-full cursor-pointer items-center justify-between gap-3 rounded-control px-2 py-1.5 text-start hover:bg-wash/10";
    return (
        <div
            className="w-[264px] rounded-card border border-line bg-background p-3 shadow-xl"
            onMouseDown={(event) => event.preventDefault()}
            data-testid="ready-panel"
        >
            <div className="flex items-center gap-2 pb-2">
                <MenuBarIcon state="idle" />
                <strong className="text-small">{t("onboarding.done.panel.name")}</strong>
                {ready && (
                    <span className="ms-auto flex items-center gap-1 text-label text-moss">
                        <span className="h-1.5 w-1.5 rounded-full bg-moss" />
                        {t("onboarding.done.panel.ready")}
                    </span>
                )}
            </div>
            {!ready && <div className="pb-2">{download}</div>}
            <button type="button" className={row} aria-label={t("onboarding.done.panel.changeLanguages", { languages: languageList })} onClick={() => onEdit("welcome")}>
                <span className="text-label text-ink-2">{t("onboarding.done.panel.languages")}</span>
                <span className="flex min-w-0 items-center gap-1 text-small">
                    <span className="truncate">{languageList}</span>
                    <ChevronRight size={14} aria-hidden />
                </span>
            </button>
            <button type="button" className={row} aria-label={t("onboarding.done.panel.changeModel", { model: model?.name ?? "" })} onClick={() => onEdit("model")}>
                <span className="text-label text-ink-2">{t("onboarding.done.panel.model")}</span>
                <span className="flex min-w-0 items-center gap-1 text-small">
                    <span className="truncate">{model?.name}</span>
                    <ChevronRight size={14} aria-hidden />
                </span>
            </button>
            <ShortcutRow shortcut={shortcut} keysDown={keysDown} row={row} />
            <hr className="my-2 border-line" />
            <div className="flex items-center justify-between gap-3 px-2 text-small">
                <span id="at-login-label" className="cursor-pointer" onClick={() => set({ atLogin: !atLogin })}>
                    {t("onboarding.done.atLogin")}
                </span>
                <Switch checked={atLogin} onChange={(value) => set({ atLogin: value })} ariaLabelledBy="at-login-label" />
            </div>
        </div>
    );
}

// A press on the row that cancelled a capture is followed by its click, which must not start another.
const CANCEL_GRACE_MS = 800;

function ShortcutRow({ shortcut, keysDown, row }: { shortcut: string; keysDown: boolean; row: string }) {
    const { t } = useTranslation();
    const preview = useOnboarding((s) => s.preview);
    const capture = useShortcutCapture("transcribe", osTypeOf(osFacts().type), { inert: preview, escapeCancels: true });
    const keyBox = useRef<HTMLSpanElement | null>(null);
    const rowRef = useRef<HTMLButtonElement | null>(null);
    const cancelledAt = useRef(-Infinity);
    useOutsidePointer(capture.capturing, keyBox, (target) => {
        if (rowRef.current?.contains(target as Node | null)) cancelledAt.current = performance.now();
        capture.cancel();
    });
    const onClick = () => {
        if (capture.capturing || performance.now() - cancelledAt.current < CANCEL_GRACE_MS) return;
        void capture.start();
    };
    return (
        <button
            ref={rowRef}
            type="button"
            className={row}
            aria-label={capture.capturing ? t("onboarding.demo.pressKeys") : t("onboarding.try.changeKeys", { keys: formatKeycapText(shortcut) })}
            onClick={onClick}
        >
            <span className="text-label text-ink-2">{t("onboarding.done.panel.shortcut")}</span>
            <span ref={keyBox}>
                {capture.capturing ? (
                    <PartialKeys partial={capture.partial} label={t("settings.general.shortcut.pressKeys")} />
                ) : (
                    <Keycaps binding={shortcut} pressed={keysDown} />
                )}
            </span>
        </button>
    );
}
