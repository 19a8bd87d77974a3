#!/bin/sh
# A multi-speaker Parakeet run beside an offline run of the same model: the cache-aware model of the
# streaming benchmark (real width; LAYERS blocks, default 24) with random speaker kernels and the
# Sortformer of the diarizer benchmark (published 4-speaker geometry) embedded, on 60 s of two
# alternating espeak-ng voices, at 2 and 8 threads: offline without diarization, then diarize on with
# one offline pass per active speaker and with one cache-aware stream per active speaker. Each run is its
# own process, so its peak memory is its own. Writing the models runs under flock on LOCK when it is set.
#   bench/parakeet_multitalker_bench.sh [build-dir]   (PYTHON defaults to tools/reference/.venv/bin/python;
#   MODELS keeps the written models in that folder; LAYERS, THREADS and MODES narrow the grid)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
python=${PYTHON:-$root/tools/reference/.venv/bin/python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
models=${MODELS:-$work/models}
layers=${LAYERS:-24}

"$root/speech/tests/parakeet/data/make_two_voices.sh" "$work"
sox -R "$work/two_voices.wav" "$work/a60.wav" repeat 15 trim 0 60

locked() {
    if [ -n "${LOCK:-}" ]; then flock "$LOCK" "$@"; else "$@"; fi
}
if [ ! -f "$models/multitalker_f32.gguf" ]; then
    mkdir -p "$models"
    [ -f "$models/stream_f32.gguf" ] || locked "$python" "$root/bench/parakeet_stream_model.py" "$models" --layers "$layers"
    [ -f "$models/sortformer.pt" ] || locked "$python" "$root/bench/sortformer_model.py" "$models"
    locked "$python" "$root/bench/parakeet_multitalker_model.py" "$models/stream_f32.gguf" "$models/sortformer.pt" \
        "$models/multitalker_f32.gguf"
fi

for threads in ${THREADS:-2 8}; do
    for mode in ${MODES:-offline passes stream}; do
        "$build/bench/parakeet_multitalker_bench" "$models/multitalker_f32.gguf" "$work/a60.wav" "$threads" "$mode" 2>/dev/null
    done
done
