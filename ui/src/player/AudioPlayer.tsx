// One stored recording: play/pause, elapsed time, a position slider and the total time. The source can
// be fetched lazily on the first press of play, after which playback starts by itself.
import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { formatPlaybackTime, playbackProgress } from "./playback";
import { usePlaybackScope } from "./PlaybackScope";

type Props = {
    src?: string;
    onLoadRequest?: () => Promise<string | null | undefined>;
    style?: CSSProperties;
    autoPlay?: boolean;
};

const isObjectUrl = (url: string | undefined): url is string => url?.startsWith("blob:") === true;

export function AudioPlayer({ src, onLoadRequest, style, autoPlay = false }: Props) {
    const scope = usePlaybackScope();
    const audio = useRef<HTMLAudioElement | null>(null);
    const [playing, setPlaying] = useState(false);
    const [duration, setDuration] = useState(0);
    const [current, setCurrent] = useState(0);
    const [dragging, setDragging] = useState(false);
    const [source, setSource] = useState<string | undefined>(src);
    const [loading, setLoading] = useState(false);
    const dragValue = useRef(0);
    const seenSource = useRef<string | undefined>(undefined);
    const durationRef = useRef(0);
    durationRef.current = duration;

    useEffect(() => {
        const element = audio.current;
        if (!element) return;
        const onMetadata = () => {
            setDuration(Number.isFinite(element.duration) ? element.duration : 0);
            setCurrent(0);
        };
        const onEnded = () => {
            scope?.releasePlayback(element);
            setPlaying(false);
            setCurrent(durationRef.current);
        };
        const onPlay = () => {
            scope?.requestPlayback(element);
            setPlaying(true);
        };
        const onPause = () => {
            scope?.releasePlayback(element);
            setPlaying(false);
        };
        element.addEventListener("loadedmetadata", onMetadata);
        element.addEventListener("ended", onEnded);
        element.addEventListener("play", onPlay);
        element.addEventListener("pause", onPause);
        return () => {
            scope?.releasePlayback(element);
            element.removeEventListener("loadedmetadata", onMetadata);
            element.removeEventListener("ended", onEnded);
            element.removeEventListener("play", onPlay);
            element.removeEventListener("pause", onPause);
        };
    }, [scope]);

    // Playback starts on its own when the first source arrives: always after a lazy load, otherwise
    // only with auto-play.
    useEffect(() => {
        const before = seenSource.current;
        seenSource.current = source;
        const element = audio.current;
        if (!element || !source || before) return;
        if (onLoadRequest || autoPlay)
            element.play().catch((fault: unknown) => console.error("Auto-play failed:", fault));
    }, [source, onLoadRequest, autoPlay]);

    useEffect(() => {
        if (!isObjectUrl(source)) return;
        return () => URL.revokeObjectURL(source);
    }, [source]);

    useEffect(() => {
        if (!playing || dragging) return;
        let frame = 0;
        // A frame that comes after the end must not pull the position back from the total.
        const tick = () => {
            const element = audio.current;
            if (!element || element.paused) return;
            setCurrent(element.currentTime);
            frame = requestAnimationFrame(tick);
        };
        frame = requestAnimationFrame(tick);
        return () => cancelAnimationFrame(frame);
    }, [playing, dragging]);

    useEffect(() => {
        if (!dragging) return;
        const finish = () => {
            setDragging(false);
            if (audio.current) audio.current.currentTime = dragValue.current;
        };
        document.addEventListener("mouseup", finish);
        document.addEventListener("touchend", finish);
        return () => {
            document.removeEventListener("mouseup", finish);
            document.removeEventListener("touchend", finish);
        };
    }, [dragging]);

    async function toggle() {
        const element = audio.current;
        if (loading || !element) return;
        try {
            if (playing) element.pause();
            else if (!source && onLoadRequest) {
                setLoading(true);
                let url: string | null | undefined;
                try {
                    url = await onLoadRequest();
                } finally {
                    setLoading(false);
                }
                if (url) setSource(url);
            } else if (source) await element.play();
        } catch (fault) {
            console.error("Playback failed:", fault);
        }
    }

    function seek(value: number) {
        setCurrent(value);
        dragValue.current = value;
        if (!dragging && audio.current) audio.current.currentTime = value;
    }

    const progress = playbackProgress(current, duration);
    const track = `linear-gradient(to right, var(--color-logo-primary) ${progress}%, var(--color-line) ${progress}%)`;
    const Icon = playing ? Pause : Play;
    return (
        <div className="flex w-full items-center gap-2" style={style}>
            <audio ref={audio} preload="metadata" src={source} />
            <button
                type="button"
                aria-label={playing ? "Pause" : "Play"}
                disabled={loading}
                onClick={() => void toggle()}
                className="shrink-0 cursor-pointer text-text transition-opacity hover:text-logo-primary disabled:cursor-default disabled:opacity-50"
            >
                <Icon size={20} fill="currentColor" />
            </button>
            <span className="min-w-[30px] text-xs tabular-nums text-ink-2">{formatPlaybackTime(current)}</span>
            <input
                type="range"
                aria-label="Position"
                className={`audio-slider min-w-0 flex-1 ${progress >= 99.5 ? "audio-slider-end" : ""}`}
                min={0}
                max={duration > 0 ? duration : 0}
                step={0.01}
                value={current}
                style={{ background: track }}
                onChange={(event) => seek(Number(event.currentTarget.value))}
                onMouseDown={() => setDragging(true)}
                onTouchStart={() => setDragging(true)}
            />
            <span className="min-w-[30px] text-xs tabular-nums text-ink-2">{formatPlaybackTime(duration)}</span>
        </div>
    );
}
