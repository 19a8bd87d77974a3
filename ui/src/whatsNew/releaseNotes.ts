// The release notes the front end carries, one Markdown file per version.
import { newest, parseVersion, type ReleaseNote } from "./versions";

const files = import.meta.glob<string>("./notes/*.md", { query: "?raw", import: "default", eager: true });

export function notesFrom(sources: Record<string, string>): ReleaseNote[] {
    return Object.entries(sources).flatMap(([path, markdown]) => {
        const version = (path.split("/").pop() ?? "").replace(/\.md$/, "");
        return parseVersion(version) && /^\d/.test(version) ? [{ version, markdown }] : [];
    });
}

export const RELEASE_NOTES: ReleaseNote[] = notesFrom(files);

export function latestReleaseNote(): ReleaseNote | null {
    return newest(RELEASE_NOTES);
}
