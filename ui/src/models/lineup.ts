// The models the core lists, matched to the catalog and put in order for the user's languages: the picks,
// the others that cover every language, and the partial ones.
import type { ModelInfo } from "../bindings";
import type { CatalogModel, Tier } from "./catalogTypes";
import { distinctLanguages, normalizeLanguageCode, supportsLanguage } from "./languageCodes";
import { accuracyGrade, geometricMean, type Grade, type ModelCatalog } from "./modelCatalog";

export type PickRole = "pick" | "faster" | "accurate";
export type Pick = { model: CatalogModel; role: PickRole };

export type LineupEntry = {
    model: CatalogModel;
    role: PickRole | null;
    missing: string[];
    error: number | null;
    wait?: number;
};

export type LineupGroups = { picks: LineupEntry[]; others: LineupEntry[]; partial: LineupEntry[] };

export type ModelGrading = {
    langs: string[];
    tier: Tier;
    roleOf(model: CatalogModel | undefined): PickRole | null;
    grade(model: CatalogModel | undefined, language: string): Grade;
    overall(model: CatalogModel | undefined): Grade;
    wait(model: CatalogModel | undefined): number | undefined;
    missing(model: CatalogModel | undefined): string[];
};

export type ModelLineup = {
    tier: Tier;
    offered: CatalogModel[];
    picks: Pick[];
    groups: LineupGroups;
    grading: ModelGrading;
    infoFor(model: CatalogModel): ModelInfo | undefined;
    catalogFor(id: string): CatalogModel | undefined;
};

const ROLE_ORDER: PickRole[] = ["pick", "faster", "accurate"];
const ROLE_OF = { best: "pick", fast: "faster", accurate: "accurate" } as const;

const UNKNOWN: Grade = { letter: "none", label: "?" };
const UNSUPPORTED: Grade = { letter: "none", label: "\u2014", unsupported: true };

// Tables show a minus sign, not a hyphen.
const shown = (grade: Grade): Grade => ({ ...grade, label: grade.label.replace("-", "\u2212") });

// The spoken languages once each (by normalised code), as the caller wrote them.
function spokenAsWritten(languages: readonly string[]): string[] {
    const seen = new Set<string>();
    return languages.filter((code) => {
        const normalised = normalizeLanguageCode(code);
        if (seen.has(normalised)) return false;
        seen.add(normalised);
        return true;
    });
}

export function computeLineup(
    catalog: ModelCatalog,
    languages: readonly string[],
    models: readonly ModelInfo[],
    tier: Tier,
): ModelLineup {
    const spoken = spokenAsWritten(languages);
    const codes = distinctLanguages(languages);
    const { methodology } = catalog;

    const known = new Map<string, ModelInfo>();
    for (const info of models) {
        if (info.is_custom || typeof info.source !== "object" || !("HuggingFace" in info.source)) continue;
        const repo = info.source.HuggingFace.repo_id;
        if (!known.has(repo)) known.set(repo, info);
    }
    const infoFor = (model: CatalogModel) => known.get(model.repository);
    const offered = catalog.curatedModels.filter((m) => known.has(m.repository));
    const catalogFor = (id: string) => offered.find((m) => infoFor(m)?.id === id);

    const picks: Pick[] = catalog
        .recommend(codes, tier)
        .filter((entry) => offered.includes(entry.model))
        .map((entry) => ({ model: entry.model, role: ROLE_OF[entry.roles[0] as keyof typeof ROLE_OF] }))
        .sort((a, b) => ROLE_ORDER.indexOf(a.role) - ROLE_ORDER.indexOf(b.role));
    const roleOf = (model: CatalogModel | undefined) => picks.find((p) => p.model === model)?.role ?? null;

    const errorsOf = (model: CatalogModel) => codes.map((code) => catalog.languageError(model, code));
    const meanError = (model: CatalogModel): number | null => {
        const errors = errorsOf(model);
        if (codes.length === 0 || errors.some((e) => e === undefined)) return null;
        return geometricMean(errors as number[]);
    };
    const wait = (model: CatalogModel | undefined) => (model ? catalog.modelWaitSeconds(model, tier) : undefined);
    const missing = (model: CatalogModel | undefined) =>
        model ? spoken.filter((code) => !supportsLanguage(model, code)) : [...spoken];

    // Cost rank over the offered models that are measured for every language on this tier.
    const ranked = offered
        .filter((m) => missing(m).length === 0 && meanError(m) !== null && wait(m) !== undefined)
        .map((m) => {
            const errors = errorsOf(m) as number[];
            const cost =
                (meanError(m) as number) +
                methodology.waitWeight * Math.max(0, (wait(m) as number) - methodology.freeWaitSeconds);
            return { model: m, cost, worst: Math.max(...errors) };
        });
    const usable = ranked.filter((r) => r.worst <= methodology.maxLanguageErrorPercent);
    const rankOrder = (usable.length > 0 ? usable : ranked).sort((a, b) => a.cost - b.cost);
    const rank = new Map(rankOrder.map((r, index) => [r.model, index]));

    const entryOf = (model: CatalogModel): LineupEntry => {
        const modelWait = wait(model);
        return {
            model,
            role: roleOf(model),
            missing: missing(model),
            error: meanError(model),
            ...(modelWait !== undefined ? { wait: modelWait } : {}),
        };
    };
    const unpicked = offered.filter((m) => roleOf(m) === null).map(entryOf);
    const rankKey = (e: LineupEntry) => rank.get(e.model) ?? 100 + (e.error ?? 99);
    const groups: LineupGroups = {
        picks: picks.map((p) => entryOf(p.model)),
        others: unpicked.filter((e) => e.missing.length === 0).sort((a, b) => rankKey(a) - rankKey(b)),
        partial: unpicked
            .filter((e) => e.missing.length > 0)
            .sort((a, b) => a.missing.length - b.missing.length || (a.error ?? 99) - (b.error ?? 99)),
    };

    const grade = (model: CatalogModel | undefined, language: string): Grade => {
        if (!model) return UNKNOWN;
        if (!supportsLanguage(model, language)) return UNSUPPORTED;
        const error = catalog.languageError(model, language);
        return error === undefined ? UNKNOWN : shown(accuracyGrade(error));
    };
    const overall = (model: CatalogModel | undefined): Grade => {
        if (!model) return UNKNOWN;
        if (missing(model).length > 0) return { letter: "none", label: "\u2014" };
        const mean = meanError(model);
        return mean === null ? UNKNOWN : shown(accuracyGrade(mean));
    };

    return {
        tier,
        offered,
        picks,
        groups,
        grading: { langs: spoken, tier, roleOf, grade, overall, wait, missing },
        infoFor,
        catalogFor,
    };
}
