// The practice and the final screen: a sample note to dictate into for real, a guide that follows the
// core's events, a high five once both ways are learned, and the panel that ends the onboarding.
import { Hand, Mic } from "lucide-react";
import { useEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";
import { commands } from "../../bindings";
import { Dropdown } from "../../components/settings/Dropdown";
import { osFacts } from "../../core/ipc";
import { DesktopRoadNotes, useDesktopRoads } from "../../desktopRoads/DesktopRoadNotes";
import type { CatalogModel } from "../../models/catalogTypes";
import { useSettings } from "../../stores/useSettings";
import { useOnboarding } from "../onboardingState";
import { OnboardingShell, PrimaryButton, ScreenHeader, type Progress } from "../OnboardingShell";
import { prefersReducedMotion, useShortcut } from "./DemoStep";
import { osTypeOf } from "../../shortcuts/keyNames";
import { useShortcutCapture } from "../../shortcuts/useShortcutCapture";
import { formatKeycapText, Keycaps, PartialKeys } from "./Keycaps";
import { MenuBarIcon } from "./MenuBarIcon";
import { guideSpeech, nextLesson, type Speech } from "./practice";
import { ReadyPanel } from "./ReadyPanel";
import { usePractice, type Practice } from "./usePractice";

export type Stage = "try" | "windup" | "five" | "fly" | "set";
type FiveWay = "five" | "auto" | "skip";

type Props = {
    progress: Progress;
    finished: boolean;
    model: CatalogModel | undefined;
    ready: boolean;
    download: ReactNode;
    onChangeModel: () => void;
    onEdit: (step: "welcome" | "model") => void;
    onBack: () => void;
    onArrive: () => void;
    onUnfinish: () => void;
    onDone: () => void;
};

const WINDUP_MS = 950;
const FIVE_MS = { five: 260, auto: 260, skip: 220 };
const FLY_MS = 560;

export function PracticeStep(props: Props) {
    const { progress, finished, model, download, onChangeModel, onEdit, onBack, onArrive, onUnfinish, onDone } = props;
    const { t, i18n } = useTranslation();
    const preview = useOnboarding((s) => s.preview);
    const lessons = useOnboarding((s) => s.lessons);
    const shortcut = useShortcut();
    const field = useRef<HTMLTextAreaElement | null>(null);
    const practice = usePractice(field);
    // Without a tray host the window itself is the way back.
    const trayShown = useDesktopRoads()?.tray_icon_shown ?? true;
    const doneText = osFacts().type === "macos" ? "onboarding.done.subMac" : trayShown ? "onboarding.done.subTray" : "onboarding.done.subNoTray";
    const [stage, setStage] = useState<Stage>(finished ? "set" : "try");
    const [fiveWay, setFiveWay] = useState<FiveWay>("five");
    const arrive = useRef(onArrive);
    arrive.current = onArrive;

    useEffect(() => {
        if (preview) return;
        Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]).catch((fault: unknown) =>
            console.error("Failed to initialize:", fault),
        );
    }, [preview]);

    useEffect(() => {
        if (!finished) field.current?.focus();
    }, [finished]);

    // The stages of the high five move on by themselves.
    useEffect(() => {
        if (stage === "windup") {
            const timer = setTimeout(() => setStage("five"), WINDUP_MS);
            return () => clearTimeout(timer);
        }
        if (stage === "five") {
            const timer = setTimeout(() => setStage("fly"), FIVE_MS[fiveWay]);
            return () => clearTimeout(timer);
        }
        if (stage === "fly") {
            arrive.current();
            const timer = setTimeout(() => setStage("set"), FLY_MS);
            return () => clearTimeout(timer);
        }
    }, [stage, fiveWay]);

    function highFive(way: FiveWay) {
        if (stage !== "try") return;
        setFiveWay(way);
        if (prefersReducedMotion()) {
            setStage("set");
            arrive.current();
        } else setStage(way === "auto" ? "windup" : "five");
    }

    useEffect(() => {
        if (practice.result.kind === "finale") {
            practice.dismiss();
            highFive("auto");
        }
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, [practice.result]);

    // "nothingTyped" goes once the note has the focus again.
    const clearMiss = () => {
        if (practice.result.kind === "nothingTyped") practice.dismiss();
    };
    useEffect(() => {
        const onFocus = () => document.activeElement === field.current && clearMiss();
        window.addEventListener("focus", onFocus);
        return () => window.removeEventListener("focus", onFocus);
    });

    const autoFive = fiveWay === "auto" && (stage === "windup" || stage === "five" || stage === "fly");
    const speech = guideSpeech({ autoFive, phase: practice.phase, waiting: practice.waiting, take: practice.take, result: practice.result, lessons });
    const settled = stage === "fly" || stage === "set";
    const bothDone = nextLesson(lessons) === null;
    const oneDone = lessons.hold || lessons.tap;

    let primary: ReactNode = null;
    if (settled) primary = <PrimaryButton onClick={onDone}>{t("onboarding.done.finish")}</PrimaryButton>;
    else if (stage === "try" && !bothDone)
        primary = (
            <PrimaryButton className="onboarding-primary outline" onClick={() => highFive(oneDone ? "five" : "skip")}>
                {oneDone ? t("onboarding.try.finish") : t("onboarding.try.skip")}
            </PrimaryButton>
        );
    const back =
        stage === "try"
            ? onBack
            : stage === "set"
              ? () => {
                    setStage("try");
                    setFiveWay("five");
                    onUnfinish();
                }
              : undefined;

    const keys = <Keycaps binding={shortcut} pressed={practice.keysDown} />;
    const seconds = practice.slowWait;
    const wait =
        seconds === null
            ? ""
            : t("onboarding.try.seconds", {
                  value: new Intl.NumberFormat(i18n.language, {
                      minimumFractionDigits: seconds < 10 ? 1 : 0,
                      maximumFractionDigits: seconds < 10 ? 1 : 0,
                  }).format(seconds),
              });

    return (
        <OnboardingShell
            progress={progress}
            onBack={back}
            hint={settled ? t("onboarding.done.hint") : undefined}
            primary={primary}
        >
            <ScreenHeader
                title={settled ? t("onboarding.done.title") : t("onboarding.try.title")}
                subtitle={
                    settled ? (
                        <Trans i18nKey={doneText} components={{ keys }} />
                    ) : (
                        t("onboarding.try.subtitle")
                    )
                }
            />
            <div
                className="relative flex min-h-0 flex-1 overflow-hidden rounded-card border border-line"
                style={{ background: "var(--demo-wallpaper)" }}
            >
                <div className="absolute inset-x-0 top-0 flex h-5 items-center justify-end gap-2 bg-background/60 px-2 text-tag">
                    <MenuBarIcon
                        id="practice-menu-icon"
                        state={practice.phase === "listening" ? "rec" : practice.phase === "typing" ? "work" : "idle"}
                    />
                    <span>9:41</span>
                </div>
                <div
                    className={`absolute bottom-4 start-4 top-8 flex flex-col rounded-card border border-line bg-demo-window p-3 shadow-lg transition-[width] duration-300 ${
                        stage === "set" ? "w-[calc(100%-300px)]" : "w-[calc(100%-150px)]"
                    }`}
                    onMouseDown={(event) => {
                        if (event.target !== field.current) {
                            event.preventDefault();
                            field.current?.focus();
                        }
                    }}
                >
                    <div className="pb-1 text-label font-semibold text-ink-2">{t("onboarding.demo.apps.notes")}</div>
                    <div className="pb-1 text-small font-semibold">{t("onboarding.demo.noteTitle")}</div>
                    <textarea
                        ref={field}
                        aria-label={t("onboarding.try.noteLabel")}
                        placeholder={t("onboarding.try.placeholder")}
                        spellCheck={false}
                        onFocus={clearMiss}
                        className="min-h-0 flex-1 resize-none select-text bg-transparent text-small outline-none"
                    />
                </div>
                {stage === "set" && (
                    <div className="absolute end-3 top-7">
                        <ReadyPanel model={model} ready={props.ready} download={download} keysDown={practice.keysDown} onEdit={onEdit} />
                    </div>
                )}
                {stage !== "set" && (
                    <Guide
                        speech={speech}
                        practice={practice}
                        keys={<GuideKeys shortcut={shortcut} pressed={practice.keysDown} idle={practice.phase === "idle"} inert={preview} />}
                        stage={stage}
                        onHighFive={() => highFive("five")}
                        onMicrophoneChosen={() => {
                            practice.dismiss();
                            field.current?.focus();
                        }}
                        canFive={stage === "try" && bothDone}
                    />
                )}
            </div>
            <DesktopRoadNotes />
            {seconds !== null && model && (
                <p className="pt-2 text-small text-ink-2" data-testid="slow-line">
                    <Trans
                        i18nKey="onboarding.try.slowLine"
                        values={{ name: model.name, wait }}
                        components={{
                            faster: (
                                <button
                                    type="button"
                                    className="cursor-pointer text-background-ui underline"
                                    onClick={() => (settled ? onEdit("model") : onChangeModel())}
                                />
                            ),
                        }}
                    />
                </p>
            )}
        </OnboardingShell>
    );
}

type GuideProps = {
    speech: Speech;
    practice: Practice;
    keys: ReactElement;
    stage: Stage;
    canFive: boolean;
    onHighFive: () => void;
    onMicrophoneChosen: () => void;
};

function Guide({ speech, practice, keys, stage, canFive, onHighFive, onMicrophoneChosen }: GuideProps) {
    const { t } = useTranslation();
    const dim = practice.phase === "typing" && !practice.waiting;
    const flying = stage === "fly";
    return (
        <div className={`absolute bottom-3 end-3 flex items-end gap-2 ${flying ? "practice-fly" : ""}`}>
            <div
                aria-live="polite"
                className={`max-w-[260px] rounded-card border border-line bg-background px-3 py-2 text-small shadow transition-opacity ${dim ? "opacity-60" : ""}`}
                data-testid="guide-speech"
            >
                <SpeechText speech={speech} keys={keys} onMicrophoneChosen={onMicrophoneChosen} />
                {speech.line === "giveFive" && speech.button && (
                    <div className="pt-2">
                        <PrimaryButton disabled={!canFive} onClick={onHighFive}>
                            {t("onboarding.try.highFive")}
                        </PrimaryButton>
                    </div>
                )}
            </div>
            <button
                type="button"
                aria-label={t("onboarding.done.highFiveLabel")}
                onClick={() => (canFive ? onHighFive() : practice.slap())}
                className={`grid h-[88px] w-[88px] shrink-0 cursor-pointer place-items-center rounded-[24px] bg-background-ui text-white shadow-lg ${
                    stage === "windup" ? "-rotate-12" : stage === "five" || stage === "fly" ? "scale-110" : ""
                } transition-transform`}
                data-fives={practice.fives}
            >
                {stage === "try" ? <Mic size={36} aria-hidden /> : <Hand size={36} aria-hidden />}
            </button>
        </div>
    );
}

// The shortcut in the guide's words: while nothing is being dictated, a button that changes it, with a tip.
function GuideKeys({ shortcut, pressed, idle, inert }: { shortcut: string; pressed: boolean; idle: boolean; inert: boolean }) {
    const { t } = useTranslation();
    const capture = useShortcutCapture("transcribe", osTypeOf(osFacts().type), { inert, escapeCancels: true });
    if (capture.capturing) return <PartialKeys partial={capture.partial} label={t("settings.general.shortcut.pressKeys")} />;
    const caps = <Keycaps binding={shortcut} pressed={pressed} />;
    if (!idle) return caps;
    return (
        <button
            type="button"
            className="group relative inline-flex cursor-pointer align-middle"
            aria-label={t("onboarding.try.changeKeys", { keys: formatKeycapText(shortcut) })}
            onClick={() => void capture.start()}
        >
            {caps}
            <span
                role="tooltip"
                className="pointer-events-none absolute bottom-full start-1/2 mb-1 -translate-x-1/2 whitespace-nowrap rounded-[5px] bg-background-ui px-1.5 py-0.5 text-label text-white opacity-0 transition-opacity group-hover:opacity-100 group-focus-visible:opacity-100"
            >
                {t("onboarding.demo.change")}
            </span>
        </button>
    );
}

function SpeechText({ speech, keys, onMicrophoneChosen }: { speech: Speech; keys: ReactElement; onMicrophoneChosen: () => void }) {
    const { t } = useTranslation();
    if (speech.line === "giveFive") return <p>{t("onboarding.try.giveFive")}</p>;
    if (speech.line === "watch") return <p>{t("onboarding.try.watch")}</p>;
    if (speech.line !== "result") return <p><Trans i18nKey={`onboarding.try.${speech.line}`} components={{ keys }} /></p>;
    const { result } = speech;
    const lines: Record<string, [string, string]> = {
        hold: ["onboarding.try.doneHold", "onboarding.try.doneHoldNext"],
        tap: ["onboarding.try.doneTap", "onboarding.try.doneTapNext"],
        silent: ["onboarding.try.silent", "onboarding.try.silentSub"],
        nothingTyped: ["onboarding.try.nothingTyped", "onboarding.try.nothingTypedSub"],
        noWords: ["onboarding.try.noWords", "onboarding.try.noWordsSub"],
    };
    const [main, sub] = lines[result.kind === "done" ? result.way : result.kind] as [string, string];
    return (
        <>
            <p className="font-medium">{t(main)}</p>
            <p className="text-ink-2">{t(sub)}</p>
            {result.kind === "silent" && <MicrophoneChoice onChosen={onMicrophoneChosen} />}
        </>
    );
}

function MicrophoneChoice({ onChosen }: { onChosen: () => void }) {
    const { t } = useTranslation();
    const { settings, audioDevices, refreshAudioDevices, updateSetting, isUpdating } = useSettings();
    const [loading, setLoading] = useState(false);
    const refresh = () => {
        setLoading(true);
        void refreshAudioDevices().finally(() => setLoading(false));
    };
    useEffect(refresh, []); // eslint-disable-line react-hooks/exhaustive-deps
    const selected = settings?.selected_microphone;
    const options = [
        { value: "default", label: "Default" },
        ...audioDevices.filter((d) => d.name !== "Default").map((d) => ({ value: d.name, label: d.name })),
    ];
    return (
        <div className="pt-2">
            <Dropdown
                ariaLabel={t("settings.sound.microphone.title")}
                options={options}
                selectedValue={!selected || selected === "default" ? "default" : selected}
                placeholder={loading ? t("settings.sound.microphone.loading") : undefined}
                disabled={loading || isUpdating("selected_microphone") || audioDevices.length === 0}
                onOpen={refresh}
                onSelect={(name) => {
                    void updateSetting("selected_microphone", name);
                    onChosen();
                }}
            />
        </div>
    );
}
