#!/bin/sh
# Parakeet streams at the real 0.6B geometry (random weights, F32 and Q8_0): 60 s of espeak-ng speech fed
# in 160 ms pieces, cache-aware with right contexts 13 and 1 and buffered with (L, C, R) = (70, 13, 13), at
# 2 and 8 threads, beside transformers streaming the same weights on the CPU. Each run is its own process
# so its peak memory is its own (each stays under 4 GB); writing the models (about 5 GB at its peak) runs
# under flock on the file LOCK names, when it is set.
#   bench/parakeet_stream_bench.sh [build-dir]   (PYTHON defaults to tools/reference/.venv/bin/python;
#   MODELS keeps the written models in that folder; KINDS, RIGHTS and THREADS narrow the grid)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
python=${PYTHON:-$root/tools/reference/.venv/bin/python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
models=${MODELS:-$work/models}

espeak-ng -v en-us -s 150 -w "$work/say.wav" \
    "The settings window opens from the tray. Dictation starts when you hold the shortcut and stops when you let go; the transcript is pasted where the cursor is."
sox "$work/say.wav" -r 16000 -c 1 -b 16 "$work/say16.wav"
sox "$work/say16.wav" "$work/a60.wav" repeat 8 trim 0 60

if [ ! -f "$models/buffered_q8_0.gguf" ]; then
    if [ -n "${LOCK:-}" ]; then
        flock "$LOCK" "$python" "$root/bench/parakeet_stream_model.py" "$models"
    else
        "$python" "$root/bench/parakeet_stream_model.py" "$models"
    fi
fi

for threads in ${THREADS:-2 8}; do
    for right in ${RIGHTS:-13 1}; do
        for kind in ${KINDS:-f32 q8_0}; do
            printf '%s ' "$kind"
            "$build/bench/parakeet_stream_bench" "$models/stream_$kind.gguf" "$work/a60.wav" "$threads" "$right" 2>/dev/null
        done
        "$python" "$root/bench/parakeet_stream_vs_transformers.py" "$models/stream/hf" "$work/a60.wav" "$threads" "$right" 2>/dev/null
    done
    for kind in ${KINDS:-f32 q8_0}; do
        printf '%s ' "$kind"
        "$build/bench/parakeet_stream_bench" "$models/buffered_$kind.gguf" "$work/a60.wav" "$threads" -1 2>/dev/null
    done
    "$python" "$root/bench/parakeet_stream_vs_transformers.py" "$models/buffered/hf" "$work/a60.wav" "$threads" buffered 2>/dev/null
done
