// The demonstration: a drawn laptop where someone clicks into an app, uses the shortcut and talks, and
// the words appear, alternating between holding and tapping.
import { MousePointer2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";
import { commands } from "../../bindings";
import { osFacts } from "../../core/ipc";
import { isModifierOnly, osTypeOf } from "../../shortcuts/keyNames";
import { useShortcutCapture, type ShortcutCapture } from "../../shortcuts/useShortcutCapture";
import { useSettings } from "../../stores/useSettings";
import { useOnboarding } from "../onboardingState";
import { OnboardingShell, PrimaryButton, ScreenHeader, type Progress } from "../OnboardingShell";
import { applyDemoEvent, DEMO_SCRIPTS, initialScene, sampleSentence, STILL_FRAME_MS, type DemoMode, type DemoScene } from "./demoScript";
import { Keycaps, PartialKeys } from "./Keycaps";
import { MenuBarIcon } from "./MenuBarIcon";

type Props = {
    progress: Progress;
    ready: boolean;
    downloadFailed: boolean;
    download: ReactNode;
    onRetry: () => void;
    onBack: () => void;
    onContinue: () => void;
};

const STILL_BARS = [5, 9, 14, 18, 12, 16, 10, 7, 4];

export const prefersReducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;

export function useShortcut(): string {
    const { settings } = useSettings();
    return settings?.bindings?.transcribe?.current_binding ?? "";
}

type DemoLoop = { scene: DemoScene; pause: () => void; play: (mode: DemoMode) => void; mode: () => DemoMode };

function useDemoLoop(): DemoLoop {
    const [scene, setScene] = useState<DemoScene>(initialScene());
    const languages = useOnboarding((s) => s.languages);
    const script = useOnboarding((s) => s.script);
    const context = useRef({ languages, script });
    context.current = { languages, script };
    const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
    const current = useRef<DemoMode>("hold");

    const pause = useCallback(() => timers.current.splice(0).forEach(clearTimeout), []);
    const play = useCallback(
        (mode: DemoMode) => {
            pause();
            current.current = mode;
            const reduced = prefersReducedMotion();
            const { events, length, still } = DEMO_SCRIPTS[mode];
            const sentence = () => sampleSentence(context.current.languages, context.current.script, mode);
            const apply = (event: (typeof events)[number][1]) =>
                setScene((s) => applyDemoEvent(s, event, { mode, animated: !reduced, sentence }));
            const next: DemoMode = mode === "hold" ? "tap" : "hold";
            if (reduced) {
                for (const [at, event] of events) if (at <= still) apply(event);
                timers.current.push(setTimeout(() => play(next), STILL_FRAME_MS));
                return;
            }
            for (const [at, event] of events) timers.current.push(setTimeout(() => apply(event), at));
            timers.current.push(setTimeout(() => play(next), length));
        },
        [pause],
    );

    useEffect(() => {
        play("hold");
        return pause;
    }, [play, pause]);
    return {
        scene,
        pause: () => {
            pause();
            const mode = current.current;
            setScene((s) => applyDemoEvent(s, "reset", { mode, animated: false, sentence: () => sampleSentence(context.current.languages, context.current.script, mode) }));
        },
        play,
        mode: () => current.current,
    };
}

export function DemoStep({ progress, ready, downloadFailed, download, onRetry, onBack, onContinue }: Props) {
    const { t } = useTranslation();
    const preview = useOnboarding((s) => s.preview);
    const shortcut = useShortcut();
    const loop = useDemoLoop();
    const scene = loop.scene;
    // When a capture ends, saved or cancelled, the loop starts over.
    const capture = useShortcutCapture("transcribe", osTypeOf(osFacts().type), {
        inert: preview,
        escapeCancels: true,
        onDone: () => loop.play("hold"),
    });
    const change = async () => {
        if (capture.capturing) return capture.cancel();
        loop.pause();
        if (!(await capture.start())) loop.play(loop.mode());
    };

    useEffect(() => {
        if (preview) return;
        commands.initializeShortcuts().catch((fault: unknown) => console.error("Failed to initialize shortcuts:", fault));
    }, [preview]);

    const emphasis = (i: number) => (
        <span className={`transition-opacity duration-300 ${scene.phrase === i ? "font-medium text-text" : "opacity-50"}`} data-phrase={i} />
    );
    return (
        <OnboardingShell
            progress={progress}
            onBack={onBack}
            hint={download}
            primary={
                downloadFailed ? (
                    <PrimaryButton onClick={onRetry}>{t("onboarding.download.retryDownload")}</PrimaryButton>
                ) : (
                    <PrimaryButton disabled={!ready} onClick={onContinue}>
                        {t("onboarding.demo.tryIt")}
                    </PrimaryButton>
                )
            }
        >
            <ScreenHeader
                title={t("onboarding.demo.title")}
                subtitle={
                    // One cell for the instruction and the capture prompt, so the layout stays still.
                    <span className="grid [&>*]:[grid-area:1/1]">
                        <span className={capture.capturing ? "invisible" : undefined} aria-hidden={capture.capturing}>
                            <Trans
                                i18nKey={scene.mode === "hold" ? "onboarding.demo.hold" : "onboarding.demo.tap"}
                                components={{ 0: emphasis(0), 1: emphasis(1), 2: emphasis(2) }}
                            />
                        </span>
                        {capture.capturing && <span role="status">{capturePrompt(capture, t)}</span>}
                    </span>
                }
            />
            <div className={capture.capturing ? "opacity-40 transition-opacity" : "transition-opacity"}>
                <DemoScreen scene={scene} shortcut={shortcut} />
            </div>
            <button
                type="button"
                className="mx-auto flex cursor-pointer items-center justify-center gap-2 rounded-control px-2 pt-3 text-small text-ink-2 hover:text-text"
                onClick={() => void change()}
                onMouseDown={(event) => event.preventDefault()}
                onKeyDown={(event) => event.key === " " && event.preventDefault()}
                onKeyUp={(event) => event.key === " " && event.preventDefault()}
            >
                {t("onboarding.demo.yourShortcut")}
                {capture.capturing ? <PartialKeys partial={capture.partial} size="line" /> : <Keycaps binding={shortcut} size="line" />}
                <span className="font-medium text-background-ui">{capture.capturing ? t("onboarding.demo.cancel") : t("onboarding.demo.change")}</span>
            </button>
        </OnboardingShell>
    );
}

// The prompt while a new shortcut is captured: a key to add to bare modifiers, else the keys to press.
export function capturePrompt(capture: ShortcutCapture, t: (key: string) => string): string {
    return isModifierOnly(capture.partial) ? t("onboarding.demo.addKey") : t("onboarding.demo.pressKeys");
}

function DemoScreen({ scene, shortcut }: { scene: DemoScene; shortcut: string }) {
    const { t } = useTranslation();
    const reduced = prefersReducedMotion();
    return (
        <div
            role="img"
            aria-label={t("onboarding.demo.screenLabel")}
            className="relative mx-auto w-full max-w-[520px] flex-1 overflow-hidden rounded-t-[14px] border-[6px] border-b-0 border-demo-lid"
            style={{ background: "var(--demo-wallpaper)", minHeight: 220 }}
        >
            <div className="flex h-5 items-center justify-end gap-2 bg-background/60 px-2 text-tag">
                <MenuBarIcon state={scene.pill === "hidden" ? "idle" : scene.pill} />
                <span>9:41</span>
            </div>
            <div className="absolute inset-x-10 top-9 rounded-card border border-line bg-demo-window p-3 shadow-lg" data-app={scene.mode}>
                <div className="pb-2 text-label font-semibold text-ink-2">
                    {scene.mode === "hold" ? t("onboarding.demo.apps.messages") : t("onboarding.demo.apps.notes")}
                </div>
                {scene.mode === "hold" ? (
                    <div className="mb-2 w-fit rounded-2xl bg-wash/20 px-3 py-1 text-small">{t("onboarding.demo.chat")}</div>
                ) : (
                    <div className="pb-1 text-small font-semibold">{t("onboarding.demo.noteTitle")}</div>
                )}
                <div className={`min-h-9 rounded-control border px-2 py-1 text-small ${scene.focused ? "border-background-ui" : "border-line"}`}>
                    <span key={scene.landed.key} lang={scene.landed.language} className={scene.landed.fresh ? "demo-landed" : undefined} data-testid="demo-text">
                        {scene.landed.text}
                    </span>
                    {scene.focused && <span className="overlay-caret-like ms-px inline-block h-4 w-0.5 translate-y-0.5 bg-logo-primary" />}
                </div>
            </div>
            {scene.pill !== "hidden" && (
                <div className="absolute bottom-3 left-1/2 flex h-8 -translate-x-1/2 items-center gap-2 rounded-full border border-line bg-background px-3 text-label" data-pill={scene.pill}>
                    {scene.pill === "rec" ? (
                        <>
                            <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-logo-primary" />
                            <span className="flex h-[18px] items-center gap-[3px]">
                                {STILL_BARS.map((h, i) => (
                                    <span
                                        key={i}
                                        className={`w-1 rounded-sm bg-logo-primary ${reduced ? "" : "demo-bar"}`}
                                        style={{ height: h, animationDelay: `${(i * 137) % 500}ms` }}
                                    />
                                ))}
                            </span>
                            <span className="text-ink-3">×</span>
                        </>
                    ) : (
                        <>
                            <span className="h-3 w-3 animate-spin rounded-full border-2 border-line border-t-logo-primary" />
                            {t("overlay.transcribing")}
                        </>
                    )}
                </div>
            )}
            <div className="absolute bottom-3 left-3">
                <Keycaps binding={shortcut} pressed={scene.keyDown} size="laptop" />
            </div>
            {scene.pointer !== "gone" && (
                <MousePointer2
                    size={18}
                    className="absolute fill-text text-background transition-all duration-700"
                    style={scene.pointer === "rest" ? { right: 40, bottom: 40 } : { left: "40%", top: 118 }}
                    aria-hidden
                />
            )}
        </div>
    );
}
