// Arithmetic of the recording player: time labels and the slider's fill.

export function formatPlaybackTime(seconds: number): string {
    if (!Number.isFinite(seconds)) return "0:00";
    const minutes = Math.floor(seconds / 60);
    const rest = Math.floor(seconds % 60);
    return `${minutes}:${String(rest).padStart(2, "0")}`;
}

// Percent of the track to fill; the last tenth of a second counts as the end.
export function playbackProgress(current: number, duration: number): number {
    if (!(duration > 0)) return 0;
    if (duration - current < 0.1) return 100;
    return Math.min(100, Math.max(0, (current / duration) * 100));
}
