// One dropdown stands for two settings: whether a key is sent after pasting, and which.
import type { AutoSubmitKey } from "../../bindings";

export type AutoSubmitChoice = "off" | AutoSubmitKey;

export const shownAutoSubmit = (enabled: boolean | undefined, key: AutoSubmitKey | undefined): AutoSubmitChoice =>
    enabled ? (key ?? "enter") : "off";

type Store = (key: "auto_submit" | "auto_submit_key", value: boolean | AutoSubmitKey) => Promise<void>;

// "off" keeps the key, so a later pick of the same key turns auto submit on again.
export async function pickAutoSubmit(choice: AutoSubmitChoice, enabled: boolean, store: Store) {
    if (choice === "off") return store("auto_submit", false);
    await store("auto_submit_key", choice);
    if (!enabled) await store("auto_submit", true);
}
