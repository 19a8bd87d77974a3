#!/bin/sh
# Offline Parakeet TDT at the real 0.6B geometry (random weights, F16 and Q8_0) on 10 s and 60 s of
# espeak-ng speech, at 2 and 8 threads, beside the same weights in PyTorch. Each run is its own process so
# its peak memory is its own.
#   bench/parakeet_bench.sh [build-dir]     (PYTHON defaults to tools/reference/.venv/bin/python;
#   KINDS, SECONDS and THREADS narrow the grid, e.g. THREADS=2)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
python=${PYTHON:-$root/tools/reference/.venv/bin/python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

espeak-ng -v en-us -s 150 -w "$work/say.wav" \
    "The settings window opens from the tray. Dictation starts when you hold the shortcut and stops when you let go; the transcript is pasted where the cursor is."
sox "$work/say.wav" -r 16000 -c 1 -b 16 "$work/say16.wav"
sox "$work/say16.wav" "$work/a10.wav" repeat 2 trim 0 10
sox "$work/say16.wav" "$work/a60.wav" repeat 8 trim 0 60

for kind in ${KINDS:-f16 q8_0}; do
    "$build/bench/parakeet_bench" write "$work/tdt_$kind.gguf" "$kind"
    for seconds in ${SECONDS:-10 60}; do
        for threads in ${THREADS:-2 8}; do
            printf '%s ' "$kind"
            "$build/bench/parakeet_bench" run "$work/tdt_$kind.gguf" "$work/a$seconds.wav" "$threads" 2>/dev/null
            printf '%s ' "$kind"
            "$python" "$root/bench/parakeet_torch_bench.py" "$work/tdt_$kind.gguf" "$work/a$seconds.wav" "$threads"
        done
    done
    rm -f "$work/tdt_$kind.gguf"
done
