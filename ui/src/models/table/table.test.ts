import { describe, expect, it } from "vitest";
import "../../i18n";
import { isSearching, rowMatches, NO_FILTERS } from "./filters";
import { quantFromFileName, type ModelRowEntry } from "./rowEntry";
import { thumbGeometry } from "./Scrollbar";
import { speedLevel } from "./speed";
import { columnMode } from "./metrics";

describe("model table rules", () => {
    it.each([
        [1.99, 4],
        [2, 3],
        [3.49, 3],
        [3.5, 2],
        [7.5, 1],
        [19.9, 1],
        [20, 0],
        [undefined, 0],
    ])("a wait of %s s is speed level %i", (wait, level) => expect(speedLevel(wait)).toBe(level));

    it.each([
        ["whisper-base-q8_0.gguf", "Q8_0"],
        ["model.F16.gguf", "F16"],
        ["x_IQ4_xs.gguf", "IQ4_XS"],
        ["model-Q4_K_M.gguf", "Q4_K_M"],
        ["model.gguf", null],
        ["ggml-small.bin", null],
    ])("%s carries quantisation %s", (name, quant) => expect(quantFromFileName(name)).toBe(quant));

    it.each([
        [3, "wide"],
        [4, "dense"],
        [5, "dense"],
        [6, "overall"],
    ])("%i languages lay out as %s", (n, mode) => expect(columnMode(n)).toBe(mode));

    it("matches every query word against names, descriptions, tags and language names, never codes", () => {
        const entry = {
            name: "Whisper Small",
            description: "Fast",
            languages: ["de"],
            streaming: true,
            translate: false,
        } as ModelRowEntry;
        const tag = (t: string) => (t === "preview" ? "Live preview" : "Translates");
        const matches = (query: string, filters = {}) => rowMatches(entry, { ...NO_FILTERS, query, ...filters }, "en", tag);
        expect(matches("small whisper")).toBe(true);
        expect(matches("german")).toBe(true);
        expect(matches("deutsch")).toBe(false);
        expect(matches("de")).toBe(false);
        expect(matches("live")).toBe(true);
        expect(matches("", { translate: true })).toBe(false);
        expect(isSearching({ ...NO_FILTERS, preview: true })).toBe(true);
        expect(isSearching({ ...NO_FILTERS, query: "  " })).toBe(false);
    });

    it("sizes the thumb to the visible share, at least 32 px, and moves it with the scroll", () => {
        expect(thumbGeometry(406, 812, 0)).toMatchObject({ top: 3, height: 200, track: 400, scrollable: 406 });
        expect(thumbGeometry(406, 812, 406).top).toBe(203);
        expect(thumbGeometry(106, 10000, 0).height).toBe(32);
        expect(thumbGeometry(400, 400, 0).scrollable).toBe(0);
    });
});
