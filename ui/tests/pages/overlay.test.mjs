// The recording overlay page in Chromium against the fake core, its timers driven by a fake clock.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startHarness } from "./harness.mjs";

let harness;
before(async () => {
    harness = await startHarness();
});
after(async () => {
    await harness?.close();
});

const OVERLAY = "/src/overlay/index.html";

async function openOverlay({ settings = {}, colorScheme } = {}) {
    const opened = await harness.open(OVERLAY, {
        clock: true,
        colorScheme,
        scenario: { settings: { theme: "system", app_language: "en", ...settings } },
    });
    const { page } = opened;
    await page.setViewportSize({ width: 420, height: 160 });
    // Sizes are read at rest: the compositor's transitions do not follow the fake clock.
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; animation: none !important; }" });
    await page.waitForFunction(() => window.__FAKE_CORE__.listenerCount("model-state-changed") === 1);
    const emit = (event, payload = null) => page.evaluate(([e, p]) => window.__FAKE_CORE__.emit(e, p), [event, payload]);
    const card = page.locator(".overlay-card");
    const width = () => card.evaluate((el) => el.getBoundingClientRect().width);
    const show = async (mode) => {
        await emit("show-overlay", mode);
        await card.waitFor();
    };
    const barHeights = () => page.locator(".overlay-level").evaluateAll((bars) => bars.map((b) => b.getBoundingClientRect().height));
    return { ...opened, emit, card, width, show, barHeights };
}

describe("recording overlay", () => {
    it("arms, meters and cancels a plain recording, then shows its transcription", async () => {
        const { page, context, emit, card, width, show, barHeights, calls, console } = await openOverlay();
        await show("recording");
        await page.clock.runFor(600);
        assert.equal(await width(), 172);
        assert.equal(await page.locator(".overlay-dot").getAttribute("data-state"), "arming");
        await emit("mic-level", [0.9, 0.9, 0.9]);
        await page.clock.runFor(200);
        assert.deepEqual(await page.locator(".overlay-level").evaluateAll((b) => b.map((x) => x.style.height)), Array(9).fill(""));

        await emit("recording-ready");
        await emit("mic-level", [1, 1, 1, 1, 1, 1, 1, 1, 1]);
        for (let i = 0; i < 30; i++) await emit("mic-level", [1, 0.5]);
        await page.clock.runFor(200);
        const heights = await barHeights();
        assert.ok(Math.abs(heights[0] - 18) < 0.05, `a full level gives 18 px, got ${heights[0]}`);
        assert.ok(Math.abs(heights[1] - 12.2) < 0.3, `0.5 gives about 12.2 px, got ${heights[1]}`);
        assert.equal(heights[8], 3);
        assert.equal(await page.locator(".overlay-timer").count(), 0);

        await page.getByRole("button", { name: "cancel" }).click();
        assert.equal((await calls("cancel_operation")).length, 1);

        await emit("model-state-changed", { event_type: "loading_started" });
        await show("transcribing");
        await card.getByText("Loading model...").waitFor();
        await emit("model-state-changed", { event_type: "loading_completed" });
        await card.getByText("Transcribing...").waitFor();
        assert.equal(await width(), 216);
        await show("processing");
        await card.getByText("Processing...").waitFor();
        await show("transcribing");
        await emit("hide-overlay");
        await page.waitForFunction(() => !document.querySelector(".overlay-card"));
        assert.deepEqual(console.filter((m) => m.type === "pageerror"), []);
        await context.close();
    });

    it("shows what a dictation lost past the hide, until its time is up, and a new recording clears it", async () => {
        const { page, context, emit, card, show } = await openOverlay();
        await show("transcribing");
        await emit("history-not-kept", { lost: "recording", error: "No space left on device" });
        await card.getByText("Not saved in history").waitFor();
        await emit("hide-overlay");
        await page.clock.runFor(3000);
        assert.equal(await page.getByTestId("overlay-notice").textContent(), "Not saved in history");
        await page.clock.runFor(1500);
        await page.waitForFunction(() => !document.querySelector(".overlay-card"));

        await show("recording");
        await emit("recording-error", { error_type: "microphone_lost", detail: "stream lost" });
        await card.getByText("Microphone lost").waitFor();
        await show("recording");
        await page.waitForFunction(() => !document.querySelector('[data-testid="overlay-notice"]'));
        // Other recording errors are the main window's.
        await emit("recording-error", { error_type: "no_input_device", detail: "none" });
        await page.clock.runFor(200);
        assert.equal(await page.getByTestId("overlay-notice").count(), 0);
        await context.close();
    });

    it("keeps the levels and ready state when the transcription showing follows", async () => {
        const { page, context, emit, show, barHeights } = await openOverlay();
        await show("recording");
        await emit("recording-ready");
        for (let i = 0; i < 20; i++) await emit("mic-level", [1]);
        await emit("show-overlay", "transcribing");
        await page.getByText("Transcribing...").waitFor();
        await emit("show-overlay", "recording");
        await page.locator('.overlay-dot[data-state="arming"]').waitFor();
        await emit("recording-ready");
        await page.locator('.overlay-dot[data-state="ready"]').waitFor();
        assert.equal((await barHeights())[0], 3);
        await context.close();
    });

    it("counts a streaming run, shows its text and follows it to the end", async () => {
        const { page, context, emit, card, width, show } = await openOverlay();
        await show("streaming");
        await page.clock.runFor(600);
        assert.equal(await width(), 184);
        await emit("recording-ready");
        await page.clock.runFor(75_000);
        await emit("stream-text-event", { committed: "Picnic in the park on Saturday,", tentative: " then dinner" });
        await page.clock.runFor(600);
        assert.equal(await card.locator(".overlay-timer").textContent(), "1:15");
        assert.equal(await width(), 392);
        assert.equal(await card.locator("p").textContent(), "Picnic in the park on Saturday, then dinner");
        // The engine may cut the text inside a word: no space appears where the word has none.
        await emit("stream-text-event", { committed: "Picnic in the pa", tentative: "rk on Saturday" });
        await page.clock.runFor(300);
        assert.equal(await card.locator("p").textContent(), "Picnic in the park on Saturday");
        assert.equal(await card.getByTestId("caret").count(), 1);

        const area = card.locator(".overlay-text");
        const long = Array.from({ length: 12 }, (_, i) => `Sentence number ${i + 1} of the note.`).join(" ");
        await emit("stream-text-event", { committed: long, tentative: "" });
        await page.clock.runFor(600);
        const atEnd = () => area.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
        assert.ok((await atEnd()) <= 1);
        await area.evaluate((el) => {
            el.scrollTop = 0;
            el.dispatchEvent(new Event("scroll"));
        });
        await emit("stream-text-event", { committed: `${long} More.`, tentative: "" });
        await page.clock.runFor(100);
        assert.equal(await area.evaluate((el) => el.scrollTop), 0);
        await area.evaluate((el) => {
            el.scrollTop = el.scrollHeight;
            el.dispatchEvent(new Event("scroll"));
        });
        await emit("stream-text-event", { committed: `${long} More. Again.`, tentative: "" });
        await page.clock.runFor(100);
        assert.ok((await atEnd()) <= 1);

        await emit("stream-phase-event", { phase: "working", kind: "polishing" });
        await card.getByText("Processing...").waitFor();
        assert.equal(await card.getByTestId("caret").count(), 0);
        await page.clock.runFor(600);
        assert.equal(await width(), 392);
        await context.close();
    });

    it("shows the loading hint after two seconds and keeps the card open for the run", async () => {
        const { page, context, emit, card, width, show } = await openOverlay();
        await show("streaming");
        await emit("model-state-changed", { event_type: "loading_started" });
        await page.clock.runFor(1900);
        assert.equal(await card.getByText("Loading model...").count(), 0);
        await page.clock.runFor(200);
        await card.getByText("Loading model...").waitFor();
        assert.equal(await card.getByTestId("caret").count(), 0);
        await emit("stream-text-event", { committed: "", tentative: "Hello" });
        await card.getByTestId("caret").waitFor();
        assert.equal(await card.getByText("Loading model...").count(), 0);
        await emit("model-state-changed", { event_type: "loading_completed" });
        await emit("stream-text-event", { committed: "", tentative: "" });
        await page.clock.runFor(600);
        assert.equal(await card.getAttribute("data-shape"), "open");

        // A load that ends within two seconds shows nothing, and working without text is narrow.
        await show("streaming");
        await emit("model-state-changed", { event_type: "loading_started" });
        await page.clock.runFor(1500);
        await emit("model-state-changed", { event_type: "loading_completed" });
        await page.clock.runFor(1000);
        assert.equal(await card.getAttribute("data-shape"), "pill");
        await emit("stream-phase-event", { phase: "working" });
        await page.clock.runFor(600);
        assert.equal(await width(), 216);
        await card.getByText("Transcribing...").waitFor();
        await context.close();
    });

    for (const [value, edge] of [
        ["top", "top"],
        ["bottom", "bottom"],
        ["none", "bottom"],
    ]) {
        it(`places the card at the ${edge} edge for overlay_position ${value}`, async () => {
            const { page, context, emit, card, show } = await openOverlay({ settings: { overlay_position: value } });
            await show("streaming");
            await emit("stream-text-event", { committed: "Hello there", tentative: "" });
            await page.clock.runFor(600);
            const box = await card.boundingBox();
            if (edge === "top") assert.equal(box.y, 0);
            else assert.equal(Math.round(box.y + box.height), 160);
            const barAbove = await card.evaluate(
                (el) => el.querySelector(".overlay-bar").getBoundingClientRect().top < el.querySelector(".overlay-text").getBoundingClientRect().top,
            );
            assert.equal(barAbove, edge === "top");
            await context.close();
        });
    }

    for (const colorScheme of ["light", "dark"]) {
        it(`renders in ${colorScheme} (screenshot)`, async () => {
            const { page, context, emit, show } = await openOverlay({ colorScheme });
            await show("streaming");
            await emit("recording-ready");
            await page.clock.runFor(12_000);
            for (let i = 0; i < 6; i++) await emit("mic-level", [0.2, 0.5, 0.8, 0.4, 0.9, 0.3, 0.6, 0.1, 0.7]);
            await emit("stream-text-event", { committed: "Can we move tomorrow's design review to three?", tentative: " I want a bit more time" });
            await page.clock.runFor(1000);
            const dir = process.env.SONVERA_SCREENSHOTS;
            if (dir) {
                mkdirSync(dir, { recursive: true });
                await page.screenshot({ path: join(dir, `overlay-${colorScheme}.png`) });
            }
            await context.close();
        });
    }
});
