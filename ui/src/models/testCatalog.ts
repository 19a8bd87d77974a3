// A small catalog for the recommendation tests: a fast English model, a slower accurate multilingual one,
// a broad but weaker one, two Japanese specialists, a detector-dependent model and an unmeasured one.
import type { CatalogDocument, CatalogModel, ModelResults } from "./catalogTypes";

const model = (id: string, languages: string[], extra: Partial<CatalogModel> = {}): CatalogModel => ({
    id,
    name: id,
    description: "",
    repository: `test/${id}-gguf`,
    languages,
    capabilities: { streaming: false, translate: false, languageDetection: true },
    quant: "Q8_0",
    files: { Q8_0: { filename: `${id}-Q8_0.gguf`, size: 100 * 1_048_576 } },
    role: "asr",
    curated: true,
    ...extra,
});

// Speed factors for a wait in seconds of the 30-second dictation.
const waits = (accelerated: number, cpu?: number) => ({
    accelerated: 30 / accelerated,
    ...(cpu !== undefined ? { cpu: 30 / cpu } : {}),
});
const errors = (table: Record<string, number>) =>
    Object.fromEntries(Object.entries(table).map(([code, error]) => [code, { error, ciLower: error * 0.8 }]));

const results: Record<string, ModelResults> = {
    "fast-en": { accuracy: errors({ en: 3.99 }), performance: waits(1.19, 2.15) },
    "accurate-multi": {
        accuracy: errors({ en: 3.23, de: 4.1, fr: 4.4, ja: 5.5, sw: 35 }),
        performance: waits(7.34, 40),
    },
    "broad-weak": {
        accuracy: errors({ en: 6, de: 7, fr: 8, ja: 30, sw: 25 }),
        performance: waits(1.5, 3.5),
    },
    "ja-best": { accuracy: errors({ ja: 6.2 }), performance: waits(2.5, 6) },
    "ja-fast": { accuracy: errors({ ja: 8.1 }), performance: waits(0.9, 1.2) },
    "needs-detector": { accuracy: errors({ en: 4.5, yue: 5 }), performance: waits(1, 1.5) },
    "yue-auto": { accuracy: errors({ en: 8, yue: 9 }), performance: waits(2, 3) },
};

export const testCatalog: CatalogDocument = {
    schema: 2,
    murmexCpp: "0.4.0",
    methodology: {
        dictationSeconds: 30,
        freeWaitSeconds: 3,
        waitWeight: 0.5,
        overallMaxWaitSeconds: 5,
        maxLanguageErrorPercent: 20,
        noteMinErrorPercent: 15,
        experimentalMaxErrorPercent: 30,
        fastCpuMaxWaitSeconds: 4,
        accurateMaxWaitSeconds: 10,
    },
    languageDetector: "detector",
    models: [
        model("fast-en", ["en"]),
        model("accurate-multi", ["en", "de", "fr", "ja", "sw"]),
        model("broad-weak", ["en-US", "de", "fr", "ja", "sw"]),
        model("ja-best", ["ja"]),
        model("ja-fast", ["ja"]),
        model("needs-detector", ["en", "yue"], {
            capabilities: { streaming: false, translate: false, languageDetection: false },
        }),
        model("yue-auto", ["en", "yue"]),
        model("unmeasured-b", ["xx", "en"]),
        model("unmeasured-a", ["xx"], { name: "Alpha" }),
        model("not-curated", ["en"], { curated: false }),
        model("detector", ["en", "de", "fr", "ja"], {
            role: "langid",
            quant: "F16",
            files: { F16: { filename: "detector-F16.gguf", size: 45_298_483 } },
        }),
    ],
    results,
};
