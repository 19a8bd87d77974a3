#!/usr/bin/python3
"""Writes the application's built-in model catalog (src/catalog/catalog.json).

    tools/catalog/generate.py [--check] [OUTPUT]

Model facts come from models.py; where each model's checkpoint comes from (or why it cannot be
downloaded) and the licences and sizes the makers give, from sources.py. Revisions, sizes and SHA-256 digests of our converted files come from
files.json; a file not listed there gets a placeholder: an all-zero revision and digest, which no real
file matches, and a size estimated from the parameter count. The measured
results come from speed.json (tools/catalog/measure_speed.py) and accuracy.json
(tools/catalog/measure_accuracy.py): every speech model has a results entry, with a processor speed where
one was measured and accuracy cells only for the models measured. --check fails when OUTPUT differs from
what would be written.
"""
import json
import pathlib
import sys

import models
import sources

HUB_ORGANISATION = "sonvera"
ENGINE_VERSION = "0.4.0"
DEFAULT_QUANT = {"langid": "F16", "vad": "F32"}
PLACEHOLDER_REVISION = "0" * 40
PLACEHOLDER_SHA256 = "0" * 64
# Stored bytes per weight of each file type, for the size estimate.
BYTES_PER_WEIGHT = {"F32": 4.0, "BF16": 2.0, "F16": 2.0, "Q8_0": 34 / 32, "Q6_K": 210 / 256,
                    "Q5_K_M": 5.5 / 8, "Q4_K_M": 4.5 / 8}
HEADER_ESTIMATE = 1 << 20
# How the front end turns measured error rates and speeds into recommendations; the core does not read it.
METHODOLOGY = {
    "dictationSeconds": 30,
    "freeWaitSeconds": 3,
    "waitWeight": 0.5,
    "overallMaxWaitSeconds": 5,
    "maxLanguageErrorPercent": 20,
    "noteMinErrorPercent": 15,
    "experimentalMaxErrorPercent": 30,
    "fastCpuMaxWaitSeconds": 4,
    "accurateMaxWaitSeconds": 10,
}

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_OUTPUT = HERE.parent.parent / "src" / "catalog" / "catalog.json"


def repository(model_id):
    name = "moss-transcribe-diarize" if model_id == "MOSS-Transcribe-Diarize" else model_id
    return f"{HUB_ORGANISATION}/{name}-gguf"


def results_of(speed, accuracy):
    """The catalog's results: an entry per speech model, its figures where they were measured."""
    cpu = {m: g["cpu"] for g in speed.get("geometries", {}).values() for m in g["models"]}
    cells = accuracy.get("models", {})
    out = {}
    for model_id, *_, role in models.MODELS:
        if role != "asr":
            continue
        entry = {"performance": {"cpu": cpu[model_id]} if model_id in cpu else {}}
        if model_id in cells:
            entry = {"accuracy": cells[model_id], **entry}
        out[model_id] = entry
    return out


def decoding_of(speed):
    """How a random decoder's time was counted: scaled where its run counts its tokens, else as it ran."""
    geometries = speed.get("geometries", {}).values()
    scaled = [m for g in geometries if g.get("decodeScaled") for m in g["models"]]
    as_run = [m for g in geometries
              if g.get("weights") == "random" and g.get("textDecoder") and not g.get("decodeScaled")
              for m in g["models"]]
    text = (f"a random decoder's time scaled to the {speed.get('setup', {}).get('referenceTokens')} tokens of "
            f"the trained transcript where its run counts its tokens ({', '.join(scaled)})")
    if as_run:
        text += (f"; decoders whose run reports no token count are timed as they ran, to wherever their random "
                 f"weights stopped ({', '.join(as_run)})")
    return text


def benchmarks_of(speed, accuracy):
    """How the results were measured; the application carries it without reading it."""
    setup = speed.get("setup", {})
    test_set = accuracy.get("setup", {})
    single = [m for g in speed.get("geometries", {}).values() if g.get("runs", 3) == 1 for m in g["models"]]
    runs = "a warm-up run, then the median of 3" + (f"; one run after it for {', '.join(single)}" if single else "")
    return {
        "quantisation": "Q8_0",
        "testSet": test_set.get("testSet"),
        "recordings": test_set.get("recordings"),
        "words": test_set.get("words"),
        "languages": test_set.get("languages", []),
        "ciLower": test_set.get("ciLower"),
        "cpu": {
            "machine": setup.get("machine"),
            "backend": setup.get("backend"),
            "threads": setup.get("threads"),
            "audio": setup.get("audio"),
            "runs": runs,
            "weights": ("trained where set-up installs the model, otherwise random weights of the published "
                        "shape"),
            "decoding": decoding_of(speed),
        },
        "accelerated": None,
    }


def build(known, speed, accuracy):
    out_models = []
    for (model_id, name, family, languages, caps, parameters, licence, quants, description,
         role) in models.MODELS:
        licence = sources.MAKER_LICENCES.get(model_id, licence)
        parameters = sources.MAKER_PARAMETERS.get(model_id, parameters)
        files = {}
        for quant in quants:
            filename = f"{model_id}-{quant}.gguf"
            real = known["files"].get(filename)
            if real:
                files[quant] = {"filename": filename, "size": real["size"], "sha256": real["sha256"]}
            else:
                size = int(parameters * BYTES_PER_WEIGHT[quant]) + HEADER_ESTIMATE
                files[quant] = {"filename": filename, "size": size, "sha256": PLACEHOLDER_SHA256}
        count = parameters / 1e9
        label = f"{count:.1f}B" if count >= 1 else f"{round(parameters / 1e6)}M"
        if parameters < 1e6:
            label = f"{parameters / 1e6:.2f}M"
        origin = sources.source_or_reason(model_id)
        out_models.append({
            "id": model_id,
            "name": name,
            "description": description,
            "repository": repository(model_id),
            "revision": known["revisions"].get(model_id, PLACEHOLDER_REVISION),
            "previousRevisions": [],
            "family": family,
            "languages": list(languages),
            "capabilities": caps,
            "quant": DEFAULT_QUANT.get(role, "Q8_0"),
            "role": role,
            "minEngine": ENGINE_VERSION,
            "license": licence,
            "parameters": label,
            "curated": True,
            "files": files,
            **({"source": origin} if isinstance(origin, dict) else {"unavailable": origin}),
        })
    return {
        "schema": 2,
        "murmexCpp": ENGINE_VERSION,
        "methodology": METHODOLOGY,
        "benchmarks": benchmarks_of(speed, accuracy),
        "languageDetector": "lang-id-voxlingua107-ecapa",
        "models": out_models,
        "results": results_of(speed, accuracy),
    }


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    output = pathlib.Path(args[0]) if args else DEFAULT_OUTPUT
    known = json.loads((HERE / "files.json").read_text())
    speed, accuracy = (json.loads(p.read_text()) if p.exists() else {}
                       for p in (HERE / "speed.json", HERE / "accuracy.json"))
    text = json.dumps(build(known, speed, accuracy), indent=1, ensure_ascii=False) + "\n"
    if check:
        if not output.exists() or output.read_text() != text:
            print(f"generate: {output} is not what tools/catalog/generate.py writes", file=sys.stderr)
            return 1
        return 0
    tmp = output.with_suffix(".json.tmp")
    tmp.write_text(text)
    tmp.replace(output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
