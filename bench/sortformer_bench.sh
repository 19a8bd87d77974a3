#!/bin/sh
# The Sortformer streaming diarizer at the published 4-speaker geometry (random weights, F32) on 60 s and
# 5 min of features, presets high_latency and low_latency, at 2 and 8 threads (our side also with the
# weights stored as F16 and Q8_0), beside NeMo's
# SortformerEncLabelModel streaming the same weights and features on the CPU. Each run is its own
# process, so its peak memory is its own.
#   bench/sortformer_bench.sh [build-dir]   (PYTHON defaults to tools/reference/.venv/bin/python; MODELS
#   keeps the written model in that folder; SECONDS, PRESETS, THREADS and KINDS narrow the grid; SMALL=1 writes
#   2 blocks each to check the script quickly)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
python=${PYTHON:-$root/tools/reference/.venv/bin/python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
models=${MODELS:-$work/models}

if [ ! -f "$models/sortformer.gguf" ]; then
    "$python" "$root/bench/sortformer_model.py" "$models" ${SMALL:+--small} >/dev/null 2>&1
fi
for seconds in ${SECONDS:-60 300}; do
    for preset in ${PRESETS:-high_latency low_latency}; do
        for threads in ${THREADS:-2 8}; do
            for kind in ${KINDS:-f32 f16 q8_0}; do
                file=$models/sortformer.gguf
                [ "$kind" = f32 ] || file=$models/sortformer_$kind.gguf
                printf '%s ' "$kind"
                "$build/bench/sortformer_bench" "$file" "$seconds" "$preset" "$threads" 2>/dev/null
            done
            "$python" "$root/bench/sortformer_vs_nemo.py" "$models/sortformer.pt" "$seconds" "$preset" "$threads" \
                2>/dev/null | grep '^nemo'
        done
    done
done
