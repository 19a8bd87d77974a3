// The built-in model catalog as the front end reads it (the same document the core carries).
export type CatalogCaps = { streaming: boolean; translate: boolean; languageDetection: boolean };
export type CatalogFile = { filename: string; size: number };

export type CatalogModel = {
    id: string;
    name: string;
    description: string;
    repository: string;
    languages: string[];
    capabilities: CatalogCaps;
    quant: string;
    files: Record<string, CatalogFile>;
    role: "asr" | "langid" | "vad" | "diarize" | string;
    curated?: boolean;
    /** Why the catalog cannot download the model; absent when it can. */
    unavailable?: string;
};

export type AccuracyCell = { error: number; ciLower?: number };
export type Performance = { accelerated?: number; cpu?: number };
export type ModelResults = { accuracy?: Record<string, AccuracyCell>; performance?: Performance };

export type Methodology = {
    dictationSeconds: number;
    freeWaitSeconds: number;
    waitWeight: number;
    overallMaxWaitSeconds: number;
    maxLanguageErrorPercent: number;
    noteMinErrorPercent: number;
    experimentalMaxErrorPercent: number;
    fastCpuMaxWaitSeconds: number;
    accurateMaxWaitSeconds: number;
};

export type CatalogDocument = {
    schema: number;
    murmexCpp: string;
    methodology: Methodology;
    languageDetector: string;
    models: CatalogModel[];
    results: Record<string, ModelResults>;
};

export type SpeedKind = "accelerated" | "cpu";
export type Tier = SpeedKind;
