import { describe, expect, it } from "vitest";
import { applyDemoEvent, DEMO_SCRIPTS, initialScene, sampleSentence, type DemoMode } from "./demoScript";

describe("the demonstration's sentence", () => {
    it.each([
        [["en"], "hold", "en", "Yes! Running ten minutes late, save me a seat."],
        [[], "tap", "en", "Picnic in the park on Saturday, then dinner at Rosa's. Bring the blue blanket and the good speaker."],
        [["de", "fr"], "hold", "de", "Können wir die Design-Besprechung morgen auf drei Uhr verschieben?"],
        [["de", "fr"], "tap", "fr", "J'aimerais un peu plus de temps pour finir les maquettes."],
        [["ja"], "tap", "ja", "モックアップを仕上げる時間が少し欲しいです。"],
        [["zh"], "hold", "zh", "我哋聽日嘅設計評審可唔可以改到三點？"],
        [["fi"], "tap", "en", "Picnic in the park on Saturday, then dinner at Rosa's. Bring the blue blanket and the good speaker."],
    ] as [string[], DemoMode, string, string][])("%j in %s speaks %s", (languages, mode, language, text) => {
        expect(sampleSentence(languages, "zh-HK", mode)).toEqual({ text, language });
    });
});

describe("the demonstration's scene", () => {
    const run = (mode: DemoMode, animated: boolean, until = Number.POSITIVE_INFINITY) =>
        DEMO_SCRIPTS[mode].events
            .filter(([at]) => at <= until)
            .reduce((scene, [, event]) => applyDemoEvent(scene, event, { mode, animated, sentence: () => ({ text: "x", language: "en" }) }), initialScene());

    it("shows the recording pill and the second phrase at the still frame of each mode", () => {
        expect(run("hold", false, DEMO_SCRIPTS.hold.still)).toMatchObject({ pill: "rec", phrase: 1, keyDown: true, pointer: "field", focused: true });
        expect(run("tap", false, DEMO_SCRIPTS.tap.still)).toMatchObject({ pill: "rec", phrase: 1, keyDown: false, mode: "tap" });
    });

    it("lands the text at the end of a scene and marks it fresh only when animated", () => {
        expect(run("tap", true)).toMatchObject({ pill: "hidden", phrase: 2, pointer: "gone", landed: { text: "x", fresh: true, key: 1 } });
        expect(run("hold", false).landed.fresh).toBe(false);
    });
});
