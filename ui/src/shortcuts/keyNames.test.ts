import { describe, expect, it } from "vitest";
import { formatBindingText, formatKeycapText, isModifierOnly, keyNameOf, orderedCombination } from "./keyNames";
import { browserRecorder, keyLibraryRecorder, type KeyLibraryEvent } from "./useShortcutCapture";

describe("key names", () => {
    it.each([
        [{ code: "KeyA" }, "linux", "a"],
        [{ code: "Digit7" }, "linux", "7"],
        [{ code: "F13" }, "linux", "f13"],
        [{ code: "Numpad4" }, "linux", "numpad 4"],
        [{ code: "NumpadAdd" }, "linux", "numpad +"],
        [{ code: "AltRight" }, "macos", "option"],
        [{ code: "AltLeft" }, "linux", "alt"],
        [{ code: "MetaLeft" }, "macos", "command"],
        [{ code: "OSRight" }, "windows", "super"],
        [{ code: "ShiftRight" }, "linux", "shift"],
        [{ code: "Escape" }, "linux", "esc"],
        [{ code: "Backslash" }, "linux", "\\"],
        [{ code: "IntlRo" }, "linux", "intlro"],
        [{ key: "Meta" }, "windows", "win"],
        [{ key: "Alt" }, "macos", "option"],
        [{ key: " " }, "linux", "space"],
        [{ key: "Left Shift" }, "linux", "shift"],
        [{ keyCode: 229 }, "linux", "unknown-229"],
        [{}, "linux", "unknown-0"],
    ] as const)("names %o on %s as %s", (event, os, name) => {
        expect(keyNameOf(event, os)).toBe(name);
    });

    it("orders modifiers first, each group in press order", () => {
        expect(orderedCombination(["space", "option"])).toBe("option+space");
        expect(orderedCombination(["k", "shift", "ctrl", "j"])).toBe("shift+ctrl+k+j");
    });

    it.each([
        ["option+space", "Option + Space"],
        ["command_left+f5", "Left Command + F5"],
        ["ctrl+pageup", "Ctrl + Page Up"],
        ["fn", "fn"],
        ["numpad 4+capslock", "Numpad 4 + Caps Lock"],
        ["", ""],
    ])("shows %s as %s", (binding, text) => {
        expect(formatBindingText(binding)).toBe(text);
    });

    it.each([
        ["option+space", "Alt + Space"],
        ["ctrl_left+option_left+r", "Left Ctrl + Left Alt + R"],
        ["command_right+cmd+super+alt", "Right Super + Super + Super + Alt"],
        ["shift+f5", "Shift + F5"],
    ])("names %s by the Linux keys: %s", (binding, text) => {
        expect(formatBindingText(binding, "linux")).toBe(text);
    });

    it("draws keycaps by platform and tells modifier-only bindings", () => {
        expect(formatKeycapText("option_left+shift+space", "macos")).toBe("⌥ ⇧ Space");
        expect(formatKeycapText("super+ctrl+k", "linux")).toBe("⊞ + Ctrl + K");
        expect(isModifierOnly("fn")).toBe(true);
        expect(isModifierOnly("Ctrl+Shift")).toBe(true);
        expect(isModifierOnly("ctrl+k")).toBe(false);
        expect(isModifierOnly("")).toBe(false);
    });
});

describe("capture roads", () => {
    const ev = (is_key_down: boolean, hotkey_string: string, key: string | null, modifiers: string[] = []): KeyLibraryEvent => ({
        is_key_down,
        hotkey_string,
        key,
        modifiers,
    });

    it("commits a modifiers-only combination from the key library only when everything is released", () => {
        const commits: string[] = [];
        const feed = keyLibraryRecorder(() => undefined, (b) => commits.push(b));
        feed(ev(true, "fn", null, ["fn"]));
        feed(ev(false, "fn", null, ["fn"]));
        expect(commits).toEqual([]);
        feed(ev(false, "", null, []));
        feed(ev(false, "", null, []));
        expect(commits).toEqual(["fn"]);
    });

    it("commits the key library's combination once, at the first key release", () => {
        const commits: string[] = [];
        const shown: string[] = [];
        const feed = keyLibraryRecorder((p) => shown.push(p), (b) => commits.push(b));
        feed(ev(true, "ctrl", null, ["ctrl"]));
        feed(ev(true, "ctrl+j", "j", ["ctrl"]));
        feed(ev(false, "ctrl", "j", ["ctrl"]));
        feed(ev(true, "ctrl+k", "k", ["ctrl"]));
        feed(ev(false, "ctrl", "k", ["ctrl"]));
        expect(shown).toEqual(["ctrl", "ctrl+j"]);
        expect(commits).toEqual(["ctrl+j"]);
    });

    it("records both shift keys once and a lone modifier on the browser road", () => {
        const commits: string[] = [];
        const road = browserRecorder("macos", () => undefined, (b) => commits.push(b));
        const key = (code: string) => new KeyboardEvent("keydown", { code });
        road.down(key("ShiftLeft"));
        road.down(key("ShiftRight"));
        road.up(key("ShiftLeft"));
        road.up(key("ShiftRight"));
        expect(commits).toEqual(["shift"]);
        const lone = browserRecorder("macos", () => undefined, (b) => commits.push(b));
        lone.down(key("AltLeft"));
        lone.up(key("AltLeft"));
        expect(commits).toEqual(["shift", "option"]);
    });
});
