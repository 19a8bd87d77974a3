// Key names in the core's binding syntax, and the ways a binding string is shown.
export type OsType = "macos" | "windows" | "linux" | "unknown";

export const MODIFIER_NAMES = [
    "ctrl",
    "control",
    "shift",
    "alt",
    "option",
    "meta",
    "command",
    "cmd",
    "super",
    "win",
    "windows",
    "fn",
] as const;

const MODIFIERS = new Set<string>(MODIFIER_NAMES);

export const isModifierName = (part: string) => MODIFIERS.has(part.toLowerCase());

export function osTypeOf(type: string | undefined): OsType {
    return type === "macos" || type === "windows" || type === "linux" ? type : "unknown";
}

const CODE_NAMES: Record<string, string> = {
    ShiftLeft: "shift",
    ShiftRight: "shift",
    ControlLeft: "ctrl",
    ControlRight: "ctrl",
    CapsLock: "capslock",
    Tab: "tab",
    Enter: "enter",
    Space: "space",
    Backspace: "backspace",
    Delete: "delete",
    Escape: "esc",
    ArrowUp: "up",
    ArrowDown: "down",
    ArrowLeft: "left",
    ArrowRight: "right",
    Home: "home",
    End: "end",
    PageUp: "pageup",
    PageDown: "pagedown",
    Insert: "insert",
    PrintScreen: "printscreen",
    ScrollLock: "scrolllock",
    Pause: "pause",
    ContextMenu: "menu",
    NumpadMultiply: "numpad *",
    NumpadAdd: "numpad +",
    NumpadSubtract: "numpad -",
    NumpadDecimal: "numpad .",
    NumpadDivide: "numpad /",
    NumLock: "numlock",
    Semicolon: ";",
    Equal: "=",
    Comma: ",",
    Minus: "-",
    Period: ".",
    Slash: "/",
    Backquote: "`",
    BracketLeft: "[",
    Backslash: "\\",
    BracketRight: "]",
    Quote: "'",
};

function nameOfCode(code: string, os: OsType): string {
    if (/^F\d+$/.test(code)) return code.toLowerCase();
    const letter = /^Key([A-Z])$/.exec(code);
    if (letter) return (letter[1] as string).toLowerCase();
    const digit = /^Digit(\d)$/.exec(code);
    if (digit) return digit[1] as string;
    const pad = /^Numpad(\d)$/.exec(code);
    if (pad) return `numpad ${pad[1]}`;
    if (code === "AltLeft" || code === "AltRight") return os === "macos" ? "option" : "alt";
    if (["MetaLeft", "MetaRight", "OSLeft", "OSRight"].includes(code)) return os === "macos" ? "command" : "super";
    return CODE_NAMES[code] ?? code.toLowerCase();
}

function nameOfKey(key: string, os: OsType): string {
    switch (key) {
        case "Control":
            return "ctrl";
        case "Alt":
            return os === "macos" ? "option" : "alt";
        case "Shift":
            return "shift";
        case "Meta":
        case "OS":
            return os === "macos" ? "command" : os === "windows" ? "win" : "super";
        case "CapsLock":
            return "capslock";
        case "ArrowUp":
            return "up";
        case "ArrowDown":
            return "down";
        case "ArrowLeft":
            return "left";
        case "ArrowRight":
            return "right";
        case "Escape":
            return "esc";
        case " ":
            return "space";
        default:
            return key.toLowerCase();
    }
}

type KeyEventLike = { code?: string; key?: string; keyCode?: number };

// The binding-syntax name of a key the web view reported.
export function keyNameOf(event: KeyEventLike, os: OsType): string {
    const name = event.code
        ? nameOfCode(event.code, os)
        : event.key
          ? nameOfKey(event.key, os)
          : `unknown-${event.keyCode ?? 0}`;
    const sided = /^(left|right) (\S+)$/.exec(name);
    return sided ? (sided[2] as string) : name;
}

// Modifiers first, each group in the order it was pressed.
export function orderedCombination(pressed: readonly string[]): string {
    const modifiers = pressed.filter(isModifierName);
    const keys = pressed.filter((p) => !isModifierName(p));
    return [...modifiers, ...keys].join("+");
}

const SPECIAL_DISPLAY: Record<string, string> = {
    capslock: "Caps Lock",
    numlock: "Num Lock",
    pageup: "Page Up",
    pagedown: "Page Down",
    printscreen: "Print Screen",
    scrolllock: "Scroll Lock",
};

// Linux keyboards have no Option or Command keys: the core reads them as Alt and Super.
const LINUX_NAMES: Record<string, string> = { option: "Alt", command: "Super", cmd: "Super" };

function displayPart(part: string, os: OsType = "macos"): string {
    if (part === "fn") return "fn";
    const linux = os === "linux" ? LINUX_NAMES[part] : undefined;
    if (linux) return linux;
    if (/^f\d+$/.test(part) || [...part].length === 1) return part.toUpperCase();
    const special = SPECIAL_DISPLAY[part];
    if (special) return special;
    return part.replace(/(^|\s)(\S)/g, (_, space: string, first: string) => space + first.toUpperCase());
}

const SIDE = /^(.+)_(left|right)$/;

export function formatBindingText(binding: string, os: OsType = "macos"): string {
    if (binding === "") return "";
    return binding
        .split("+")
        .map((raw) => {
            const part = raw.trim();
            const sided = SIDE.exec(part);
            if (!sided) return displayPart(part, os);
            return `${sided[2] === "left" ? "Left" : "Right"} ${displayPart(sided[1] as string, os)}`;
        })
        .join(" + ");
}

const MAC_CAPS: Record<string, string> = {
    option: "⌥",
    alt: "⌥",
    command: "⌘",
    cmd: "⌘",
    meta: "⌘",
    super: "⌘",
    ctrl: "⌃",
    control: "⌃",
    shift: "⇧",
};
const OTHER_CAPS: Record<string, string> = {
    alt: "Alt",
    option: "Alt",
    ctrl: "Ctrl",
    control: "Ctrl",
    shift: "Shift",
    meta: "⊞",
    super: "⊞",
    command: "⊞",
};

export function keycapLabels(binding: string, os: OsType): string[] {
    const caps = os === "macos" ? MAC_CAPS : OTHER_CAPS;
    return binding
        .split("+")
        .map((p) => p.trim())
        .filter((p) => p !== "")
        .map((p) => p.replace(/_(left|right)$/, ""))
        .map((p) => caps[p] ?? displayPart(p));
}

export function formatKeycapText(binding: string, os: OsType): string {
    return keycapLabels(binding, os).join(os === "macos" ? " " : " + ");
}

export function isModifierOnly(binding: string): boolean {
    const parts = binding.split("+").map((p) => p.trim()).filter((p) => p !== "");
    return parts.length > 0 && parts.every(isModifierName);
}
