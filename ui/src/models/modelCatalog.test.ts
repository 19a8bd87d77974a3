import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../bindings";
import type { CatalogModel } from "./catalogTypes";
import { formatModelSize } from "./format";
import { normalizeLanguageCode, modelLanguageCode } from "./languageCodes";
import { computeLineup } from "./lineup";
import { accuracyGrade, createModelCatalog, modelCatalog } from "./modelCatalog";
import { testCatalog } from "./testCatalog";

const catalog = createModelCatalog(testCatalog);
const byId = (id: string) => testCatalog.models.find((m) => m.id === id)!;
const recommended = (languages: string[]) =>
    catalog.recommend(languages).map((e) => `${e.model.id}:${e.roles.join("+")}`);

describe("language codes", () => {
    it.each([
        [" EN-us ", "en"],
        ["iw", "he"],
        ["tl-PH", "fil"],
        ["no", "nb"],
        ["jw", "jv"],
        ["zh-Hant", "zh"],
    ])("%s normalises to %s", (code, expected) => expect(normalizeLanguageCode(code)).toBe(expected));

    it("prefers the model's exact spelling, then the same normalised code", () => {
        expect(modelLanguageCode(byId("broad-weak"), "en")).toBe("en-US");
        expect(modelLanguageCode({ languages: ["en", "EN-gb"] }, "en-gb")).toBe("EN-gb");
        expect(modelLanguageCode(byId("fast-en"), "de")).toBeUndefined();
    });
});

describe("recommendation", () => {
    it.each([
        // The fast English model is balanced and fast; the slower multilingual one is the accurate choice.
        [["en"], ["fast-en:best+fast", "accurate-multi:accurate"]],
        // Region and case do not make another language.
        [["EN-us", "en"], ["fast-en:best+fast", "accurate-multi:accurate"]],
        // Two languages: the balanced choice covers both; the detector-dependent model is manual and
        // the English-only model is no candidate.
        [["en", "de"], ["broad-weak:best+fast", "accurate-multi:accurate"]],
        // Three distinct roles in the order pick, faster, accurate.
        [["ja"], ["ja-best:best", "ja-fast:fast", "accurate-multi:accurate"]],
        // No model under the 20 % floor: the smallest worst error takes every role.
        [["sw"], ["broad-weak:best+fast+accurate"]],
        // Nothing measured: the fallback is the first supporting model by name.
        [["xx"], ["unmeasured-a:best+fast+accurate"]],
        [["qq"], []],
        [[], []],
    ])("%j gives %j", (languages, expected) => expect(recommended(languages)).toEqual(expected));

    it("leaves out a model whose language would have to be picked by hand, unless nothing else is left", () => {
        // The detector lacks yue, so with en and yue the detector-dependent model is manual, even though
        // it scores better than the model that detects the language itself.
        expect(recommended(["en", "yue"])).toEqual(["yue-auto:best+fast+accurate"]);
        const onlyManual = { ...testCatalog, models: testCatalog.models.filter((m) => m.id !== "yue-auto") };
        expect(createModelCatalog(onlyManual).recommend(["en", "yue"]).map((e) => e.model.id)).toEqual([
            "needs-detector",
        ]);
    });

    it("on the shipped catalog, follows the processor figures on a machine without an accelerator", () => {
        // The shipped results have processor speeds only: with the accelerated tier nothing is a
        // candidate and the pick is the alphabetical fallback.
        const measured = modelCatalog.curatedModels.filter(
            (m) => modelCatalog.modelWaitSeconds(m, "cpu") !== undefined && modelCatalog.languageError(m, "en") !== undefined,
        );
        expect(measured.length).toBeGreaterThan(1);
        expect(measured.every((m) => modelCatalog.modelWaitSeconds(m, "accelerated") === undefined)).toBe(true);
        const fallback = modelCatalog.recommend(["en"], "accelerated");
        expect(fallback).toHaveLength(1);
        expect(measured).not.toContain(fallback[0]?.model);

        // On the processor, the measured models compete: the balanced pick is one of them, and none of
        // them within the comfortable wait is more accurate.
        const entries = modelCatalog.recommend(["en"], "cpu");
        const best = entries[0]?.model;
        expect(entries[0]?.roles[0]).toBe("best");
        expect(measured).toContain(best);
        const comfortable = measured.filter((m) => (modelCatalog.modelWaitSeconds(m, "cpu") as number) <= 3);
        const lowest = Math.min(...comfortable.map((m) => modelCatalog.languageError(m, "en") as number));
        expect(modelCatalog.languageError(best as CatalogModel, "en")).toBe(lowest);
    });

    it("never recommends a model that is not curated for recognition", () => {
        const ids = catalog.curatedModels.map((m) => m.id);
        expect(ids).not.toContain("not-curated");
        expect(ids).not.toContain("detector");
    });
});

describe("grades", () => {
    it.each([
        [3.1497, "A+"],
        [3.15, "A"],
        [3.97, "A-"],
        [4.99, "A-"],
        [5, "B+"],
        [6.3, "B"],
        [9.99, "B-"],
        [10, "C+"],
        [12.6, "C"],
        [15.88, "C-"],
        [20, "D"],
        [29.99, "D"],
        [30, "F"],
    ])("%f %% is %s", (error, label) => expect(accuracyGrade(error).label).toBe(label));

    it("grades per language, with waits by speed kind", () => {
        expect(catalog.languageAccuracyGrade(byId("fast-en"), "EN")?.label).toBe("A-");
        expect(catalog.languageAccuracyGrade(byId("fast-en"), "de")).toBeUndefined();
        expect(catalog.modelWaitSeconds(byId("fast-en"))).toBeCloseTo(1.19, 6);
        expect(catalog.modelWaitSeconds(byId("fast-en"), "cpu")).toBeCloseTo(2.15, 6);
        expect(catalog.modelWaitSeconds(byId("unmeasured-a"))).toBeUndefined();
    });

    it("tells weak languages and slow dictations", () => {
        expect(catalog.isWeakLanguage("sw")).toBe(true);
        expect(catalog.isWeakLanguage("xx")).toBe(true);
        expect(catalog.isWeakLanguage("ja")).toBe(false);
        expect(catalog.isSlowDictation(4.9, 10)).toBe(false);
        expect(catalog.isSlowDictation(6, 1.01)).toBe(true);
        expect(catalog.isSlowDictation(6, 1)).toBe(false);
        expect(catalog.isSlowDictation(10, 0)).toBe(false);
    });
});

describe("catalog document", () => {
    it("refuses a document whose detector is missing, and a detector without its default file", () => {
        expect(() => createModelCatalog({ ...testCatalog, languageDetector: "gone" })).toThrow(
            "Catalog has no language detector gone",
        );
        const noFile = testCatalog.models.map((m) => (m.id === "detector" ? { ...m, files: {} } : m));
        expect(() => createModelCatalog({ ...testCatalog, models: noFile })).toThrow("detector has no F16 file");
    });

    it("neither recommends nor offers a model the catalog cannot download", () => {
        const gated = testCatalog.models.map((m) => (m.id === "fast-en" ? { ...m, unavailable: "gated" } : m));
        const withGated = createModelCatalog({ ...testCatalog, models: gated });
        expect(withGated.curatedModels.map((m) => m.id)).not.toContain("fast-en");
        expect(withGated.recommend(["en"]).map((e) => e.model.id)).not.toContain("fast-en");
        expect(catalog.recommend(["en"]).map((e) => e.model.id)).toContain("fast-en");
    });

    it("builds from the built-in catalog with its detector's size", () => {
        expect(modelCatalog.languageDetectionModel.id).toBe(modelCatalog.data.languageDetector);
        expect(modelCatalog.detectorSizeText).toMatch(/ MB$/);
        expect(modelCatalog.curatedModels.every((m) => m.role === "asr")).toBe(true);
    });
});

const info = (id: string, repo: string | null, extra: Partial<ModelInfo> = {}): ModelInfo => ({
    id,
    name: id,
    description: "",
    filename: `${id}.gguf`,
    source: repo ? { HuggingFace: { repo_id: repo, revision: "main" } } : "Local",
    size_mb: 100,
    is_downloaded: false,
    is_downloading: false,
    partial_size: 0,
    accuracy_score: 0,
    speed_score: 0,
    supports_translation: false,
    is_recommended: false,
    supported_languages: [],
    supports_language_selection: false,
    is_custom: false,
    supports_streaming: false,
    supports_language_detection: false,
    download_unavailable: null,
    ...extra,
});

const listed = testCatalog.models
    .filter((m) => m.id !== "accurate-multi")
    .map((m) => info(`core-${m.id}`, m.repository));

describe("lineup", () => {
    it("offers only what the core lists and drops picks it does not list", () => {
        const lineup = computeLineup(catalog, ["en"], listed, "accelerated");
        expect(lineup.offered.map((m) => m.id)).not.toContain("accurate-multi");
        expect(lineup.picks.map((p) => `${p.model.id}:${p.role}`)).toEqual(["fast-en:pick"]);
        expect(lineup.catalogFor("core-fast-en")?.id).toBe("fast-en");
        expect(lineup.infoFor(byId("fast-en"))?.id).toBe("core-fast-en");
    });

    it("takes the first record per repository and ignores custom and local ones", () => {
        const models = [
            info("custom", byId("fast-en").repository, { is_custom: true }),
            info("first", byId("fast-en").repository),
            info("second", byId("fast-en").repository),
            info("local", null),
        ];
        const lineup = computeLineup(catalog, ["en"], models, "accelerated");
        expect(lineup.offered.map((m) => m.id)).toEqual(["fast-en"]);
        expect(lineup.infoFor(byId("fast-en"))?.id).toBe("first");
    });

    it("groups the unpicked models by cost and by missing languages", () => {
        const all = testCatalog.models.map((m) => info(`core-${m.id}`, m.repository));
        const lineup = computeLineup(catalog, ["ja", "en"], all, "cpu");
        const ids = (entries: { model: { id: string } }[]) => entries.map((e) => e.model.id);
        expect(ids(lineup.groups.picks)).toEqual(ids(lineup.picks.map((p) => ({ model: p.model }))));
        for (const entry of lineup.groups.others) expect(entry.missing).toEqual([]);
        expect(ids(lineup.groups.partial).slice(0, 3)).toEqual(["fast-en", "ja-best", "ja-fast"]);
        expect(lineup.groups.partial.find((e) => e.model.id === "unmeasured-a")?.missing).toEqual(["ja", "en"]);
        expect(lineup.groups.picks.concat(lineup.groups.others).every((e) => e.missing.length === 0)).toBe(true);
    });

    it("grades for tables with a minus sign, a dash for a missing language and ? for unmeasured", () => {
        const lineup = computeLineup(catalog, ["en", "ja"], listed, "accelerated");
        const g = lineup.grading;
        expect(g.grade(byId("fast-en"), "en").label).toBe("A\u2212");
        expect(g.grade(byId("fast-en"), "ja")).toEqual({ letter: "none", label: "\u2014", unsupported: true });
        expect(g.grade(byId("unmeasured-b"), "en").label).toBe("?");
        expect(g.grade(undefined, "en").label).toBe("?");
        expect(g.overall(byId("fast-en")).label).toBe("\u2014");
        expect(g.overall(byId("broad-weak")).letter).toBe("C");
        expect(g.missing(byId("fast-en"))).toEqual(["ja"]);
        expect(g.wait(byId("ja-fast"))).toBeCloseTo(0.9, 6);
    });

    it("is empty for an empty model list", () => {
        const lineup = computeLineup(catalog, ["en"], [], "accelerated");
        expect([lineup.offered, lineup.picks, lineup.groups.others, lineup.groups.partial]).toEqual([[], [], [], []]);
    });
});

describe("size text", () => {
    it.each([
        [731, "731 MB"],
        [43.2, "43.2 MB"],
        [1181.7, "1.2 GB"],
        [12000, "12 GB"],
        [0, "Unknown size"],
        [-3, "Unknown size"],
        [Number.NaN, "Unknown size"],
        [undefined, "Unknown size"],
    ])("%s MB reads %s", (mb, text) => expect(formatModelSize(mb)).toBe(text));
});
