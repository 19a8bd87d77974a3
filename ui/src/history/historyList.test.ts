import { describe, expect, it } from "vitest";
import type { HistoryEntry } from "../bindings";
import { appendPage, applyHistoryUpdate, formatHistoryTimestamp } from "./historyList";
import { fileLabel } from "./transcribeFiles";

const entry = (id: number, text = ""): HistoryEntry => ({
    id,
    file_name: `r${id}.wav`,
    timestamp: 1_700_000_000,
    saved: false,
    title: "",
    transcription_text: text,
    post_processed_text: null,
    post_process_prompt: null,
    post_process_requested: false,
    source_name: null,
    language: null,
    language_source: null,
});
const ids = (list: readonly HistoryEntry[]) => list.map((e) => e.id);

describe("the history list", () => {
    it("appends only the ids of a page that are not listed yet", () => {
        expect(ids(appendPage([entry(9), entry(8)], [entry(8), entry(7), entry(6)]))).toEqual([9, 8, 7, 6]);
    });

    it.each([
        ["added moves an id already listed to the top", { action: "added", entry: entry(7, "new") }, [7, 9, 8]],
        ["added puts a new id on top", { action: "added", entry: entry(10) }, [10, 9, 8, 7]],
        ["updated of an unlisted id changes nothing", { action: "updated", entry: entry(3, "x") }, [9, 8, 7]],
        ["deleted is left to the page's own delete", { action: "deleted", id: 8 }, [9, 8, 7]],
        ["toggled is left to the page's own toggle", { action: "toggled", id: 8 }, [9, 8, 7]],
    ] as const)("%s", (_, update, expected) => {
        expect(ids(applyHistoryUpdate([entry(9), entry(8), entry(7)], update))).toEqual(expected);
    });

    it("replaces an updated entry in place", () => {
        const list = applyHistoryUpdate([entry(9), entry(8)], { action: "updated", entry: entry(8, "done") });
        expect(list.map((e) => e.transcription_text)).toEqual(["", "done"]);
    });
});

describe("labels", () => {
    it("formats a timestamp in the interface language and shows an invalid one as it is", () => {
        expect(formatHistoryTimestamp(1_700_000_000, "en")).toMatch(/November 1[45], 2023/);
        expect(formatHistoryTimestamp(1_700_000_000, "de")).toMatch(/1[45]\. November 2023/);
        expect(formatHistoryTimestamp(8.64e15, "en")).toBe("8640000000000000");
        expect(formatHistoryTimestamp("soon" as never, "en")).toBe("soon");
    });

    it.each([
        ["/home/me/talk.mp3", "talk.mp3"],
        ["C:\\Users\\me\\memo.wav", "memo.wav"],
        ["/home/me/folder/", "/home/me/folder/"],
    ])("labels %s as %s", (path, label) => expect(fileLabel(path)).toBe(label));
});
