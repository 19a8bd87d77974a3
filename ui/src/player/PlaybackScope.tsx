// Keeps at most one recording playing inside a list: starting one pauses the one before.
import { createContext, useContext, useMemo, useRef, type ReactNode } from "react";

export type PlaybackControl = {
    requestPlayback(element: HTMLAudioElement): void;
    releasePlayback(element: HTMLAudioElement): void;
};

const PlaybackContext = createContext<PlaybackControl | null>(null);

export function PlaybackScope({ children }: { children: ReactNode }) {
    const current = useRef<HTMLAudioElement | null>(null);
    const control = useMemo<PlaybackControl>(
        () => ({
            requestPlayback(element) {
                if (current.current && current.current !== element) current.current.pause();
                current.current = element;
            },
            releasePlayback(element) {
                if (current.current === element) current.current = null;
            },
        }),
        [],
    );
    return <PlaybackContext.Provider value={control}>{children}</PlaybackContext.Provider>;
}

// Null for a player outside any scope.
export const usePlaybackScope = () => useContext(PlaybackContext);
