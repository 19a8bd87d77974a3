// Host services the pages call directly, outside the core's command table.
import { Channel, Resource, invoke, listen, type EventCallback, type UnlistenFn } from "./ipc";

export function osLocale(): Promise<string | null> {
    return invoke<string | null>("plugin:os|locale");
}

export function appVersion(): Promise<string> {
    return invoke<string>("plugin:app|version");
}

// Opens a link with the system's default handler, or with `openWith` when given.
export function openUrl(url: string, openWith?: string): Promise<void> {
    return invoke<void>("plugin:opener|open_url", openWith === undefined ? { url } : { url, with: openWith });
}

export type DialogFilter = { name: string; extensions: string[] };
export type OpenDialogOptions = { multiple?: boolean; directory?: boolean; filters?: DialogFilter[] };

// Null when cancelled, else one path or a list of paths.
export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

export function readFile(path: string): Promise<Uint8Array> {
    return invoke<ArrayLike<number> | ArrayBuffer>("plugin:fs|read_file", { path, options: {} }).then((bytes) =>
        bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : Uint8Array.from(bytes),
    );
}

// The address under which the web view loads a local file (recordings).
export function localFileUrl(path: string): string {
    return `asset://localhost/${encodeURIComponent(path)}`;
}

export function restartApp(): Promise<void> {
    return invoke<void>("plugin:process|restart");
}

export type UpdateRecord = {
    rid: number;
    currentVersion: string;
    version: string;
    date?: string;
    body?: string;
    rawJson: Record<string, unknown>;
};

export type DownloadEvent =
    | { event: "Started"; data: { contentLength?: number } }
    | { event: "Progress"; data: { chunkLength: number } }
    | { event: "Finished" };

export class Update extends Resource {
    readonly currentVersion: string;
    readonly version: string;
    readonly date?: string;
    readonly body?: string;

    constructor(record: UpdateRecord) {
        super(record.rid);
        this.currentVersion = record.currentVersion;
        this.version = record.version;
        this.date = record.date;
        this.body = record.body;
    }

    downloadAndInstall(onEvent: (event: DownloadEvent) => void = () => undefined): Promise<void> {
        const channel = new Channel<DownloadEvent>(onEvent);
        return invoke<void>("plugin:updater|download_and_install", { onEvent: channel, rid: this.rid });
    }
}

// Null when no update exists.
export async function checkForUpdate(): Promise<Update | null> {
    const record = await invoke<UpdateRecord | null>("plugin:updater|check", {});
    return record ? new Update(record) : null;
}

// Window-scoped events of the page's own window, such as focus changes and file drops.
export function listenToOwnWindow<T>(label: string, event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
    return listen<T>(event, handler, { target: { kind: "Window", label } });
}

// The two permissions the main window needs (answered as granted where the system has no such gate).
export function checkAccessibilityPermission(): Promise<boolean> {
    return invoke<boolean>("plugin:macos-permissions|check_accessibility_permission");
}

export function checkMicrophonePermission(): Promise<boolean> {
    return invoke<boolean>("plugin:macos-permissions|check_microphone_permission");
}

export function requestAccessibilityPermission(): Promise<void> {
    return invoke<void>("plugin:macos-permissions|request_accessibility_permission");
}

export function requestMicrophonePermission(): Promise<void> {
    return invoke<void>("plugin:macos-permissions|request_microphone_permission");
}
