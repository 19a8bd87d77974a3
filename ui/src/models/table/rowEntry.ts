// A model record of the core as one row of the model table.
import i18n from "../../i18n";
import type { ModelInfo } from "../../bindings";
import type { CatalogModel } from "../catalogTypes";
import { modelCatalog, type ModelCatalog } from "../modelCatalog";

export type RowKind = "curated" | "catalog" | "custom" | "legacy";

export type ModelRowEntry = {
    id: string;
    name: string;
    description: string;
    languages: string[];
    streaming: boolean;
    translate: boolean;
    sizeMb: number;
    quant: string | null;
    kind: RowKind;
    model: CatalogModel | undefined;
    /** Why it cannot be downloaded ("gated", "no-converter", ...), or null. */
    unavailable: string | null;
};

const QUANT_IN_NAME = /[._-](IQ\d+_\w+|Q\d+(?:_\w+)?|F16|BF16|F32)\.gguf$/i;

export function quantFromFileName(filename: string): string | null {
    return QUANT_IN_NAME.exec(filename)?.[1]?.toUpperCase() ?? null;
}

function translated(key: string): string | undefined {
    const text = i18n.exists(key) ? i18n.t(key) : "";
    return text ? text : undefined;
}

export function modelRowEntry(info: ModelInfo, catalog: ModelCatalog = modelCatalog): ModelRowEntry {
    const repo = typeof info.source === "object" && "HuggingFace" in info.source ? info.source.HuggingFace.repo_id : null;
    const model =
        info.is_custom || repo === null
            ? undefined
            : catalog.models.find((m) => m.role === "asr" && m.repository === repo);
    const kind: RowKind = info.is_custom
        ? "custom"
        : typeof info.source === "object" && "Url" in info.source
          ? "legacy"
          : model?.curated
            ? "curated"
            : "catalog";
    return {
        id: info.id,
        name: translated(`onboarding.models.${info.id}.name`) ?? info.name,
        description: info.is_custom
            ? i18n.t("onboarding.customModelDescription")
            : (translated(`onboarding.models.${info.id}.description`) ?? info.description),
        languages: info.supported_languages,
        streaming: info.supports_streaming,
        translate: info.supports_translation,
        sizeMb: Number(info.size_mb),
        quant: quantFromFileName(info.filename) ?? model?.quant ?? null,
        kind,
        model,
        unavailable: info.download_unavailable ?? null,
    };
}
