import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore, type FakeScenario } from "../../tests/fake-core/fakeCore";
import type { HistoryEntry } from "../bindings";
import "../i18n";
import { useTranscriptionJobs } from "../stores/transcriptionJobs";
import { HistoryPage } from "./HistoryPage";
import { pickAndTranscribeFiles } from "./transcribeFiles";

const entry = (id: number, extra: Partial<HistoryEntry> = {}): HistoryEntry => ({
    id,
    file_name: `r${id}.wav`,
    timestamp: 1_700_000_000 + id * 60,
    saved: false,
    title: "",
    transcription_text: `text ${id}`,
    post_processed_text: null,
    post_process_prompt: null,
    post_process_requested: false,
    source_name: null,
    language: null,
    language_source: null,
    ...extra,
});

beforeEach(() => useTranscriptionJobs.setState({ jobs: new Map() }));
afterEach(() => vi.restoreAllMocks());

function open(scenario: FakeScenario) {
    const core = installFakeCore(window, scenario);
    render(<HistoryPage />);
    return core;
}
const rowOf = (text: string) => screen.getByText(text).closest("li") as HTMLElement;

describe("the history page", () => {
    it("shows the empty state with a way to choose a file", async () => {
        const core = open({ history: [], dialogAnswer: null });
        fireEvent.click(await screen.findByRole("button", { name: "Choose a File" }));
        expect(screen.getByText("No transcriptions yet. Start recording to build your history!")).toBeTruthy();
        await waitFor(() => expect(core.callsOf("plugin:dialog|open")).toHaveLength(1));
        expect(core.callsOf("get_history_entries")).toEqual([{ cursor: null, limit: 30 }]);
    });

    it.each([
        ["linux", "It's transcribed on this computer, like your dictation."],
        ["macos", "It's transcribed on your Mac, like your dictation."],
    ] as const)("names the machine as %s does in the empty state", async (type, sentence) => {
        open({ history: [], os: { platform: type, type, arch: "x86_64" } });
        expect((await screen.findByText(/Drop an audio or video file here/)).textContent).toContain(sentence);
    });

    it("tells entries apart by their text, job and origin", async () => {
        open({
            history: [
                entry(1, { transcription_text: "" }),
                entry(2, { transcription_text: "", source_name: "talk.mp3" }),
                entry(3, { transcription_text: "   " }),
                entry(4),
                entry(5),
                entry(6),
            ],
        });
        act(() =>
            useTranscriptionJobs.setState({
                jobs: new Map([
                    [4, { state: "queued" }],
                    [5, { state: "running", percent: 0 }],
                    [6, { state: "running", percent: 37 }],
                ]),
            }),
        );
        await screen.findByText("Waiting to transcribe");
        const rows = screen.getAllByRole("listitem");
        const texts = screen.getAllByTestId("history-text").map((p) => p.textContent);
        expect(texts.slice(3)).toEqual([
            "Transcription failed. You can re-transcribe using the retry icon.",
            "Not transcribed. You can transcribe it using the retry icon.",
            "Transcription failed. You can re-transcribe using the retry icon.",
        ]);
        expect(screen.getByTitle("talk.mp3")).toBeTruthy();
        expect(texts.slice(0, 3)).toEqual(["Transcribing, 37%", "Transcribing...", "Waiting to transcribe"]);
        const running = rows[0];
        const copy = (row: HTMLElement) =>
            within(row).getByRole("button", { name: "Copy transcription to clipboard" }) as HTMLButtonElement;
        expect(copy(running).disabled).toBe(true);
        expect(copy(rows[3]).disabled).toBe(true);
        expect(copy(rows[2]).disabled).toBe(true);
        expect(within(running).queryByRole("button", { name: "Re-transcribe" })).toBeNull();
    });

    it("cancels a running job once and offers re-transcribe when it is gone", async () => {
        const core = open({ history: [entry(1)] });
        await screen.findByText("text 1");
        act(() => useTranscriptionJobs.setState({ jobs: new Map([[1, { state: "running", percent: 5 }]]) }));
        const cancel = (await screen.findByRole("button", { name: "Cancel transcription" })) as HTMLButtonElement;
        fireEvent.click(cancel);
        expect(cancel.disabled).toBe(true);
        await waitFor(() => expect(core.callsOf("cancel_history_entry_transcription")).toEqual([{ id: 1 }]));
        act(() => useTranscriptionJobs.setState({ jobs: new Map() }));
        fireEvent.click(await screen.findByRole("button", { name: "Re-transcribe" }));
        await waitFor(() => expect(core.callsOf("retry_history_entry_transcription")).toEqual([{ id: 1 }]));
    });

    it("follows live additions and updates", async () => {
        const core = open({ history: [entry(1), entry(2)] });
        await screen.findByText("text 2");
        act(() => core.emit("history-update-payload", { action: "added", entry: entry(1, { transcription_text: "moved" }) }));
        act(() => core.emit("history-update-payload", { action: "updated", entry: entry(2, { transcription_text: "again" }) }));
        act(() => core.emit("history-update-payload", { action: "updated", entry: entry(9, { transcription_text: "ghost" }) }));
        const texts = screen.getAllByTestId("history-text").map((p) => p.textContent);
        expect(texts).toEqual(["moved", "again"]);
    });

    it("flips the star back when the core refuses", async () => {
        const core = open({ history: [entry(1)], refuse: { toggle_history_entry_saved: "locked" } });
        fireEvent.click(await screen.findByRole("button", { name: "Save transcription" }));
        expect(screen.getByRole("button", { name: "Remove from saved" })).toBeTruthy();
        await screen.findByRole("button", { name: "Save transcription" });
        expect(core.callsOf("toggle_history_entry_saved")).toEqual([{ id: 1 }]);
    });

    it("brings a deleted entry back when the delete fails", async () => {
        const error = vi.spyOn(toast, "error");
        const core = open({ history: [entry(1), entry(2)], refuse: { delete_history_entry: "busy" } });
        await screen.findByText("text 1");
        fireEvent.click(within(rowOf("text 1")).getByRole("button", { name: "Delete entry" }));
        expect(screen.queryByText("text 1")).toBeNull();
        await screen.findByText("text 1");
        expect(error).toHaveBeenCalledWith("Failed to delete entry. Please try again.");
        expect(core.callsOf("get_history_entries")).toHaveLength(2);
    });

    it("shows a copy failure", async () => {
        const error = vi.spyOn(toast, "error");
        vi.spyOn(console, "error").mockImplementation(() => {});
        Object.defineProperty(navigator, "clipboard", {
            configurable: true,
            value: { writeText: () => Promise.reject(new Error("denied")) },
        });
        open({ history: [entry(1)] });
        fireEvent.click(await screen.findByRole("button", { name: "Copy transcription to clipboard" }));
        await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to copy transcription to clipboard."));
    });

    it("keeps the list when a page cannot be loaded", async () => {
        const logged = vi.spyOn(console, "error").mockImplementation(() => {});
        open({ fault: { get_history_entries: "gone" } });
        await screen.findByText("No transcriptions yet. Start recording to build your history!");
        expect(logged).toHaveBeenCalledWith("Failed to load history entries:", expect.any(Error));
    });
});

describe("transcribing chosen files", () => {
    it("sends every file, reports a refused one and counts the accepted", async () => {
        const loading = vi.spyOn(toast, "loading");
        const error = vi.spyOn(toast, "error");
        vi.spyOn(console, "error").mockImplementation(() => {});
        const core = installFakeCore(window, { dialogAnswer: ["/a/one.wav", "/a/broken.mov", "/a/three.m4a"] });
        expect(await pickAndTranscribeFiles()).toBe(true);
        expect(core.callsOf("transcribe_file").map((a) => a.path)).toEqual(["/a/one.wav", "/a/broken.mov", "/a/three.m4a"]);
        expect(loading.mock.calls.map((c) => c[0])).toEqual(["Reading one.wav...", "Reading broken.mov...", "Reading three.m4a..."]);
        expect(error.mock.calls).toEqual([["Couldn't read audio from broken.mov."]]);
        expect(core.history.map((e) => e.source_name)).toEqual(["one.wav", "three.m4a"]);
        expect(core.callsOf("plugin:dialog|open")[0]).toEqual({
            options: {
                multiple: true,
                directory: false,
                filters: [{ name: "Audio and video", extensions: ["mp3", "m4a", "aac", "wav", "flac", "aif", "aiff", "mp4", "m4v", "mov"] }],
            },
        });
    });

    it("sends nothing when the dialog is dismissed", async () => {
        const loading = vi.spyOn(toast, "loading");
        const core = installFakeCore(window, { dialogAnswer: null });
        expect(await pickAndTranscribeFiles()).toBe(false);
        expect(core.callsOf("transcribe_file")).toEqual([]);
        expect(loading).not.toHaveBeenCalled();
    });
});
