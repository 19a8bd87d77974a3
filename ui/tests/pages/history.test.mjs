// The history page and its recording players in Chromium against the fake core, with recordings
// spoken by espeak-ng.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startHarness } from "./harness.mjs";

let harness;
let recordings;
before(async () => {
    const dir = mkdtempSync(join(tmpdir(), "history-audio-"));
    const speak = (name, text) => {
        execFileSync("espeak-ng", ["-w", join(dir, name), text]);
        return readFileSync(join(dir, name)).toString("base64");
    };
    recordings = {
        "first.wav": speak("first.wav", "Remind me to water the plants tomorrow morning."),
        "second.wav": speak("second.wav", "Call the dentist."),
    };
    rmSync(dir, { recursive: true, force: true });
    harness = await startHarness();
});
after(async () => {
    await harness?.close();
});

const entry = (id, extra = {}) => ({
    id,
    file_name: `r${id}.wav`,
    timestamp: 1_700_000_000 + id * 3600,
    saved: false,
    title: "",
    transcription_text: `Entry number ${id}`,
    post_processed_text: null,
    post_process_prompt: null,
    post_process_requested: false,
    source_name: null,
    language: null,
    language_source: null,
    ...extra,
});

async function openHistory(history, { colorScheme, extra = {} } = {}) {
    const opened = await harness.open("/", {
        colorScheme,
        scenario: {
            settings: { theme: "system", app_language: "en", onboarding_completed: true },
            history,
            recordings,
            ...extra,
        },
    });
    await opened.page.getByRole("button", { name: "History", exact: true }).click();
    return opened;
}

const row = (page, text) => page.locator("li").filter({ hasText: text });

describe("history page", () => {
    it("plays one recording at a time and ends with a full slider", async () => {
        const { page, context, calls } = await openHistory([
            entry(1, { file_name: "first.wav", transcription_text: "Remind me to water the plants tomorrow morning." }),
            entry(2, { file_name: "second.wav", transcription_text: "Call the dentist." }),
        ]);
        const first = row(page, "water the plants");
        const second = row(page, "dentist");
        await first.getByRole("button", { name: "Play" }).click();
        await first.getByRole("button", { name: "Pause" }).waitFor();
        assert.deepEqual(await calls("get_audio_file_path"), [{ fileName: "first.wav" }]);
        const total = await first.locator("span.tabular-nums").nth(1).textContent();
        assert.match(total, /^0:0[2-4]$/);

        await second.getByRole("button", { name: "Play" }).click();
        await second.getByRole("button", { name: "Pause" }).waitFor();
        await first.getByRole("button", { name: "Play" }).waitFor();

        await second.getByRole("button", { name: "Play" }).waitFor({ timeout: 10000 });
        const times = await second.locator("span.tabular-nums").allTextContents();
        assert.equal(times[0], times[1]);
        const slider = second.getByRole("slider");
        assert.ok(Number(await slider.inputValue()) >= Number(await slider.getAttribute("max")) - 0.01);
        assert.deepEqual(await calls("get_audio_file_path"), [{ fileName: "first.wav" }, { fileName: "second.wav" }]);
        await context.close();
    });

    it("leaves the player without a source when the recording is gone, and asks again", async () => {
        const { page, context, calls, console } = await openHistory([entry(1, { file_name: "missing.wav" })]);
        const play = page.getByRole("button", { name: "Play" });
        await play.click();
        await page.waitForFunction(() => !document.querySelector('button[aria-label="Play"]')?.disabled);
        await play.click();
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("get_audio_file_path").length === 2);
        assert.equal((await calls("get_audio_file_path")).length, 2);
        assert.equal(console.filter((m) => m.type === "pageerror").length, 0);
        await context.close();
    });

    it("clamps long texts to four lines", async () => {
        const lines = (n) => Array.from({ length: n }, (_, i) => `Line ${i + 1}`).join("\n");
        const { page, context } = await openHistory([
            entry(1, { transcription_text: lines(4) }),
            entry(2, { transcription_text: lines(7) }),
        ]);
        const long = row(page, "Line 7");
        await long.getByRole("button", { name: "Show more" }).click();
        await long.getByRole("button", { name: "Show less" }).waitFor();
        assert.equal(await row(page, "Line 4").filter({ hasNotText: "Line 5" }).getByRole("button", { name: /Show/ }).count(), 0);
        await context.close();
    });

    it("loads further pages at the end of the list until there are no more", async () => {
        const history = Array.from({ length: 65 }, (_, i) => entry(i + 1));
        const { page, context, calls } = await openHistory(history);
        await page.getByText("Entry number 65", { exact: true }).waitFor();
        for (const arriving of ["Entry number 35", "Entry number 5"]) {
            await page.locator("li").last().scrollIntoViewIfNeeded();
            await page.getByText(arriving, { exact: true }).waitFor();
        }
        await page.getByText("Entry number 1", { exact: true }).scrollIntoViewIfNeeded();
        await page.waitForTimeout(300);
        assert.deepEqual(await calls("get_history_entries"), [
            { cursor: null, limit: 30 },
            { cursor: 36, limit: 30 },
            { cursor: 6, limit: 30 },
        ]);
        assert.equal(await page.getByTestId("history-text").count(), 65);
        await context.close();
    });

    it("adds a transcribed file through the header button", async () => {
        const { page, context, calls } = await openHistory([entry(1)], { extra: { dialogAnswer: "/home/me/Lecture notes.m4a" } });
        await page.getByRole("button", { name: "Transcribe File" }).click();
        await page.getByTitle("Lecture notes.m4a").waitFor();
        await page.getByText("Not transcribed. You can transcribe it using the retry icon.").waitFor();
        assert.deepEqual(await calls("transcribe_file"), [{ path: "/home/me/Lecture notes.m4a" }]);
        await page.getByRole("button", { name: "Open Recordings Folder" }).click();
        await page.waitForFunction(() => window.__FAKE_CORE__.callsOf("open_recordings_folder").length === 1);
        await context.close();
    });

    for (const colorScheme of ["light", "dark"]) {
        it(`renders in ${colorScheme} (screenshot)`, async () => {
            const { page, context } = await openHistory(
                [
                    entry(1, { transcription_text: "", source_name: "Interview with the architect.mp4", file_name: "first.wav" }),
                    entry(2, { transcription_text: "", file_name: "second.wav" }),
                    entry(3, { saved: true, file_name: "second.wav", transcription_text: "Pick up the blue blanket and the good speaker before Saturday." }),
                    entry(4, { transcription_text: "Running ten minutes late, save me a seat.\nAlso, the slides are in the shared folder.\nI'll print the handouts.\nBring the projector cable.\nAnd the spare batteries.", file_name: "first.wav" }),
                ],
                { colorScheme },
            );
            await page.setViewportSize({ width: 1000, height: 800 });
            await page.getByText("Running ten minutes late", { exact: false }).waitFor();
            await page.evaluate(() =>
                window.__FAKE_CORE__.emit("transcription-job", { entry_id: 1, status: { state: "running", percent: 42 } }),
            );
            await page.getByTestId("history-text").getByText("Transcribing, 42%").waitFor();
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `history-${colorScheme}.png`) });
            }
            await context.close();
        });
    }

    it("shows the empty state", async () => {
        const { page, context } = await openHistory([]);
        await page.getByRole("button", { name: "Choose a File" }).waitFor();
        await context.close();
    });
});
