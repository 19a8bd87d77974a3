// Host services the pages call directly, outside the core's command table.
import { invoke } from "./ipc";

export function osLocale(): Promise<string | null> {
    return invoke<string | null>("plugin:os|locale");
}

export function appVersion(): Promise<string> {
    return invoke<string>("plugin:app|version");
}
