#!/bin/sh
# Long-form and batch Parakeet TDT at the real 0.6B geometry with a VAD head (random weights; our F32 and
# Q8_0 files converted from one transformers model) beside transformers' ParakeetForTDT on the CPU with
# the same weights: 5 min of espeak-ng speech with pauses through the long-form run (the reference scans
# with the same head in torch and transcribes our plan's pieces), and 8 utterances of 5 to 15 s as one
# batch and as 8 single runs, at 2 and 8 threads. Each run is its own process, so its peak memory is its own.
#   bench/parakeet_longform_bench.sh [build-dir]   (PYTHON defaults to tools/reference/.venv/bin/python;
#   KINDS and THREADS narrow the grid; SMALL=1 uses a 4-layer model to try the script quickly)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
python=${PYTHON:-$root/tools/reference/.venv/bin/python}
bench="$build/bench/parakeet_longform_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HF_HUB_DISABLE_PROGRESS_BARS=1 TRANSFORMERS_VERBOSITY=error TQDM_DISABLE=1

"$python" "$root/bench/parakeet_longform_model.py" "$work/model" ${SMALL:+--small} >/dev/null

# Speech: six sentences, each followed by a pause of its own length, repeated to five minutes.
i=0
for text in \
    "The settings window opens from the tray, and the history keeps every transcription with its audio." \
    "Dictation starts when you hold the shortcut and stops when you let go." \
    "The transcript is pasted where the cursor is, or typed key by key when pasting is not allowed." \
    "Long recordings are cut at their pauses, so no word is split between two pieces." \
    "Models are downloaded once, checked against their checksums, and kept in the data folder." \
    "A second launch of the program only toggles the recording of the one that is already running."; do
    espeak-ng -v en-us -s 160 -w "$work/raw$i.wav" "$text"
    pause=$(echo "0.3 1.1 0.5 2.2 0.8 1.6" | cut -d' ' -f$((i + 1)))
    sox "$work/raw$i.wav" -r 16000 -c 1 -b 16 "$work/s$i.wav" pad 0 "$pause"
    i=$((i + 1))
done
sox "$work"/s[0-5].wav "$work/round.wav"
sox "$work/round.wav" "$work/long.wav" repeat 20 trim 0 300
utterances=""
start=0
for seconds in 5 6.5 8 9.5 11 12.5 14 15; do
    sox "$work/long.wav" "$work/u$seconds.wav" trim "$start" "$seconds"
    utterances="$utterances $work/u$seconds.wav"
    start=$(awk "BEGIN { print $start + $seconds + 3 }")
done

kinds=${KINDS:-f32 q8_0}
first_kind=${kinds%% *}
for threads in ${THREADS:-2 8}; do
    for kind in $kinds; do
        model="$work/model/model_$kind.gguf"
        printf '%s ' "$kind"; "$bench" longform "$model" "$work/long.wav" "$threads" "$work/plan_$kind.txt" 2>/dev/null
        printf '%s ' "$kind"; "$bench" batch "$model" "$threads" $utterances 2>/dev/null
        printf '%s ' "$kind"; "$bench" singles "$model" "$threads" $utterances 2>/dev/null
    done
    # The reference transcribes the pieces our first kind planned (F32 unless KINDS says otherwise).
    printf 'torch '; "$python" "$root/bench/parakeet_longform_vs_transformers.py" longform "$work/model" \
        "$work/long.wav" "$threads" "$work/plan_$first_kind.txt"
    printf 'torch '; "$python" "$root/bench/parakeet_longform_vs_transformers.py" batch "$work/model" "$threads" $utterances
    printf 'torch '; "$python" "$root/bench/parakeet_longform_vs_transformers.py" singles "$work/model" "$threads" $utterances
done
