import { describe, expect, it } from "vitest";
import { acceleratorOptions, combinedAccelerator, shownAccelerator, splitAccelerator } from "./acceleration";
import { canAddCustomWord, cleanCustomWord } from "./customWords";
import { pasteMethodOptions } from "./PasteRows";

const t = (key: string, options?: Record<string, unknown>) =>
    key.endsWith("clipboard") ? `Clipboard (${options?.modifier}+V)` : (key.split(".").pop() as string);

describe("advanced page choices", () => {
    it("lists Direct on macOS only while stored, and then not choosable", () => {
        const stored = pasteMethodOptions("macos", "direct", t);
        expect(stored.map((o) => [o.value, o.label, o.disabled ?? false])).toEqual([
            ["ctrl_v", "Clipboard (Cmd+V)", false],
            ["direct", "direct", true],
            ["none", "none", false],
        ]);
        expect(pasteMethodOptions("macos", "ctrl_v", t).map((o) => o.value)).toEqual(["ctrl_v", "none"]);
        expect(pasteMethodOptions("windows", "ctrl_v", t).map((o) => o.value)).toEqual([
            "ctrl_v",
            "direct",
            "none",
            "ctrl_shift_v",
            "shift_insert",
        ]);
    });

    it.each([
        ['  "Sonvera"   <AI>  ', "Sonvera AI"],
        ["O'Brien", "OBrien"],
        ["tab\tand\nnewline", "tab and newline"],
        ["<>\"'", ""],
    ])("cleans %j to %j", (typed, cleaned) => {
        expect(cleanCustomWord(typed)).toBe(cleaned);
    });

    it("adds words of 1 to 50 characters", () => {
        expect(canAddCustomWord("")).toBe(false);
        expect(canAddCustomWord("x".repeat(50))).toBe(true);
        expect(canAddCustomWord("x".repeat(51))).toBe(false);
    });

    it("offers the machine's accelerators and maps the two settings to one choice and back", () => {
        const offered = { transcribe: ["auto", "gpu", "cpu"], gpu_devices: [{ id: "0", name: "Arc", total_vram_mb: 10922 }, { id: "1", name: "iGPU", total_vram_mb: 512 }] };
        const options = acceleratorOptions(offered, "Auto");
        expect(options.map((o) => o.label)).toEqual(["Auto", "Arc (10.7 GB)", "iGPU (512 MB)", "CPU"]);
        expect(acceleratorOptions(null, "Auto")).toEqual([]);
        expect(shownAccelerator(options, combinedAccelerator("gpu", "1"))).toBe("gpu:1");
        expect(shownAccelerator(options, combinedAccelerator("gpu", "7"))).toBe("auto");
        expect(shownAccelerator(options.slice(1), combinedAccelerator("auto", null))).toBe("gpu:0");
        expect(combinedAccelerator("gpu", null)).toBe("auto");
        expect(splitAccelerator("gpu:1:a")).toEqual({ accelerator: "gpu", device: "1:a" });
        expect(splitAccelerator("cpu")).toEqual({ accelerator: "cpu", device: null });
        expect(splitAccelerator("auto")).toEqual({ accelerator: "auto", device: null });
    });
});
