// The front end's own copy of the model catalog, and the recommendations and grades it derives from the
// measured error rates and speeds. Everything here is synchronous and deterministic.
import builtInCatalog from "../../../src/catalog/catalog.json";
import type { CatalogDocument, CatalogFile, CatalogModel, Methodology, SpeedKind } from "./catalogTypes";
import { formatModelSize } from "./format";
import { distinctLanguages, modelLanguageCode, normalizeLanguageCode, supportsLanguage } from "./languageCodes";

export type RecommendationRole = "best" | "fast" | "accurate";
export type RecommendationEntry = { model: CatalogModel; roles: RecommendationRole[] };

export type GradeLetter = "A" | "B" | "C" | "D" | "F" | "none";
export type Grade = { letter: GradeLetter; label: string; unsupported?: boolean };

type Candidate = {
    model: CatalogModel;
    error: number;
    worstLanguage: string;
    worstError: number;
    worstCiLower: number | undefined;
    waitSeconds: number;
    cpuWaitSeconds?: number;
    manual: boolean;
    score: number;
};

export type ModelCatalog = {
    data: CatalogDocument;
    models: CatalogModel[];
    methodology: Methodology;
    curatedModels: CatalogModel[];
    languageDetectionModel: CatalogModel;
    detectorCodes: Map<string, string>;
    detectorSizeText: string;
    // `tier`: the speed that makes a model a candidate; a machine without an accelerator has only "cpu".
    recommend(languages: readonly string[], tier?: SpeedKind): RecommendationEntry[];
    languageAccuracyGrade(model: CatalogModel, language: string): Grade | undefined;
    modelWaitSeconds(model: CatalogModel, kind?: SpeedKind): number | undefined;
    languageError(model: CatalogModel, language: string): number | undefined;
    isWeakLanguage(code: string): boolean;
    isSlowDictation(audioSeconds: number, waitSeconds: number): boolean;
};

export function geometricMean(values: readonly number[]): number {
    return Math.exp(values.reduce((sum, v) => sum + Math.log(v), 0) / values.length);
}

// The first element whose key is strictly smallest; earlier elements win ties.
export function argmin<T>(list: readonly T[], key: (item: T) => number): T | undefined {
    let best: T | undefined;
    let bestKey = Infinity;
    for (const item of list) {
        const k = key(item);
        if (best === undefined || k < bestKey) {
            best = item;
            bestKey = k;
        }
    }
    return best;
}

const CUBE_ROOT_TWO = Math.cbrt(2);
const BANDS: Array<[GradeLetter, number]> = [
    ["A", 5],
    ["B", 10],
    ["C", 20],
    ["D", 30],
];

// A letter for a word error rate in percent; A to C carry a sign by thirds of their band (on a log scale).
export function accuracyGrade(error: number): Grade {
    for (const [letter, upper] of BANDS) {
        if (error >= upper) continue;
        if (letter === "D") return { letter, label: "D" };
        const sign = error < upper / (CUBE_ROOT_TWO * CUBE_ROOT_TWO) ? "+" : error < upper / CUBE_ROOT_TWO ? "" : "-";
        return { letter, label: letter + sign };
    }
    return { letter: "F", label: "F" };
}

export function defaultFile(model: CatalogModel): CatalogFile {
    const file = model.files[model.quant];
    if (!file) throw new Error(`${model.id} has no ${model.quant} file`);
    return file;
}

export function createModelCatalog(data: CatalogDocument): ModelCatalog {
    const methodology = data.methodology;
    const models = data.models;
    // Recommended and offered only when the catalog can download them.
    const curatedModels = models.filter((m) => m.curated === true && m.role === "asr" && !m.unavailable);
    const languageDetectionModel = models.find((m) => m.id === data.languageDetector);
    if (!languageDetectionModel) throw new Error(`Catalog has no language detector ${data.languageDetector}`);
    const detectorCodes = new Map<string, string>();
    for (const code of languageDetectionModel.languages) {
        const normalised = normalizeLanguageCode(code);
        if (!detectorCodes.has(normalised)) detectorCodes.set(normalised, code);
    }
    const detectorSizeText = formatModelSize(defaultFile(languageDetectionModel).size / 1_048_576);

    const languageError = (model: CatalogModel, language: string) =>
        data.results[model.id]?.accuracy?.[normalizeLanguageCode(language)]?.error;

    const modelWaitSeconds = (model: CatalogModel, kind: SpeedKind = "accelerated") => {
        const factor = data.results[model.id]?.performance?.[kind];
        if (!factor) return undefined;
        return methodology.dictationSeconds / factor;
    };

    const dependsOnDetector = (model: CatalogModel) =>
        !model.capabilities.languageDetection && distinctLanguages(model.languages).length > 1;

    // The spoken languages this model would have to be told by hand, since the detector cannot name them.
    const undetectablePreferences = (model: CatalogModel, spoken: readonly string[]) => {
        if (!dependsOnDetector(model)) return [];
        const seen = new Set<string>();
        const out: string[] = [];
        for (const code of spoken) {
            const spelled = modelLanguageCode(model, code);
            if (spelled === undefined) continue;
            const normalised = normalizeLanguageCode(spelled);
            if (seen.has(normalised)) continue;
            seen.add(normalised);
            if (!detectorCodes.has(normalised)) out.push(spelled);
        }
        return out;
    };

    const candidateOf = (model: CatalogModel, languages: string[], tier: SpeedKind): Candidate | undefined => {
        if (!languages.every((code) => supportsLanguage(model, code))) return undefined;
        const results = data.results[model.id];
        if (!results) return undefined;
        const speed = results.performance?.[tier];
        if (!speed) return undefined;
        const cells = languages.map((code) => results.accuracy?.[code]);
        if (cells.some((cell) => cell === undefined)) return undefined;
        const errors = cells.map((cell) => (cell as { error: number }).error);
        const worstError = Math.max(...errors);
        const worstIndex = errors.indexOf(worstError);
        const waitSeconds = methodology.dictationSeconds / speed;
        const cpu = results.performance?.cpu;
        const error = geometricMean(errors);
        return {
            model,
            error,
            worstLanguage: languages[worstIndex] as string,
            worstError,
            worstCiLower: cells[worstIndex]?.ciLower,
            waitSeconds,
            ...(cpu ? { cpuWaitSeconds: methodology.dictationSeconds / cpu } : {}),
            manual: languages.length > 1 && undetectablePreferences(model, languages).length > 0,
            score: error + methodology.waitWeight * Math.max(0, waitSeconds - methodology.freeWaitSeconds),
        };
    };

    const fallback = (languages: string[]): RecommendationEntry[] => {
        const supporting = curatedModels.filter((m) => languages.every((code) => supportsLanguage(m, code)));
        const detectable = supporting.filter((m) => undetectablePreferences(m, languages).length === 0);
        const pool = detectable.length > 0 ? detectable : supporting;
        const first = [...pool].sort((a, b) => a.name.localeCompare(b.name))[0];
        return first ? [{ model: first, roles: ["best", "fast", "accurate"] }] : [];
    };

    const recommend = (spoken: readonly string[], tier: SpeedKind = "accelerated"): RecommendationEntry[] => {
        const languages = distinctLanguages(spoken);
        if (languages.length === 0) return [];
        const candidates = curatedModels
            .map((m) => candidateOf(m, languages, tier))
            .filter((c): c is Candidate => c !== undefined);
        if (candidates.length === 0) return fallback(languages);

        const within = candidates.filter((c) => c.worstError < methodology.maxLanguageErrorPercent);
        const automatic = within.filter((c) => !c.manual);
        const pool = automatic.length > 0 ? automatic : within.length > 0 ? within : candidates;

        let best: Candidate;
        let fast: Candidate;
        let accurate: Candidate;
        if (within.length > 0) {
            const comfortable = pool.filter((c) => c.waitSeconds <= methodology.overallMaxWaitSeconds);
            best = argmin(comfortable.length > 0 ? comfortable : pool, (c) => c.score) as Candidate;
            const quickOnCpu = pool.filter(
                (c) => c.cpuWaitSeconds !== undefined && c.cpuWaitSeconds <= methodology.fastCpuMaxWaitSeconds,
            );
            const measuredOnCpu = pool.filter((c) => c.cpuWaitSeconds !== undefined);
            fast =
                argmin(quickOnCpu, (c) => c.error) ??
                argmin(measuredOnCpu, (c) => (c.cpuWaitSeconds as number) + c.error / 1000) ??
                best;
            const patient = pool.filter((c) => c.waitSeconds <= methodology.accurateMaxWaitSeconds);
            accurate = argmin(patient, (c) => c.error) ?? argmin(pool, (c) => c.error) ?? best;
        } else {
            best = argmin(pool, (c) => c.worstError + c.error / 1000) as Candidate;
            fast = best;
            accurate = best;
        }

        const entries: RecommendationEntry[] = [];
        const chosen: Array<[Candidate, RecommendationRole]> = [
            [best, "best"],
            [fast, "fast"],
            [accurate, "accurate"],
        ];
        for (const [candidate, role] of chosen) {
            const existing = entries.find((e) => e.model === candidate.model);
            if (existing) existing.roles.push(role);
            else entries.push({ model: candidate.model, roles: [role] });
        }
        return entries;
    };

    const languageAccuracyGrade = (model: CatalogModel, language: string) => {
        const error = languageError(model, language);
        return error === undefined ? undefined : accuracyGrade(error);
    };

    const isWeakLanguage = (code: string) => {
        const errors = curatedModels
            .filter((m) => supportsLanguage(m, code))
            .map((m) => languageError(m, code))
            .filter((e): e is number => e !== undefined);
        return errors.length === 0 || Math.min(...errors) >= methodology.maxLanguageErrorPercent;
    };

    const comfortableSpeed = methodology.dictationSeconds / methodology.overallMaxWaitSeconds;
    const isSlowDictation = (audioSeconds: number, waitSeconds: number) =>
        audioSeconds >= 5 && audioSeconds / Math.max(waitSeconds, 0.05) < comfortableSpeed;

    return {
        data,
        models,
        methodology,
        curatedModels,
        languageDetectionModel,
        detectorCodes,
        detectorSizeText,
        recommend,
        languageAccuracyGrade,
        modelWaitSeconds,
        languageError,
        isWeakLanguage,
        isSlowDictation,
    };
}

export const modelCatalog: ModelCatalog = createModelCatalog(builtInCatalog as unknown as CatalogDocument);
