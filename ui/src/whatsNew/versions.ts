// Version texts of release notes: three dotted numbers, an optional leading v, anything after ignored.
export type Version = [number, number, number];

export function parseVersion(text: string): Version | null {
    const match = /^(\d+)\.(\d+)\.(\d+)/.exec(text.trim().replace(/^[vV]/, ""));
    return match ? [Number(match[1]), Number(match[2]), Number(match[3])] : null;
}

// Negative when a is older than b; 0 when equal or when either does not parse.
export function compareVersions(a: string, b: string): number {
    const left = parseVersion(a);
    const right = parseVersion(b);
    if (!left || !right) return 0;
    for (let i = 0; i < 3; i++) if (left[i] !== right[i]) return (left[i] as number) - (right[i] as number);
    return 0;
}

export type ReleaseNote = { version: string; markdown: string };

// The newest note not newer than the running version and newer than the last one seen.
export function chooseReleaseNote(
    notes: readonly ReleaseNote[],
    currentVersion: string,
    lastSeenVersion: string,
): ReleaseNote | null {
    if (!parseVersion(currentVersion)) return null;
    const seenParses = parseVersion(lastSeenVersion) !== null;
    const candidates = notes.filter(
        (note) =>
            compareVersions(note.version, currentVersion) <= 0 &&
            (!seenParses || compareVersions(note.version, lastSeenVersion) > 0),
    );
    return newest(candidates);
}

export function newest(notes: readonly ReleaseNote[]): ReleaseNote | null {
    return notes.reduce<ReleaseNote | null>(
        (best, note) => (!best || compareVersions(note.version, best.version) > 0 ? note : best),
        null,
    );
}
