#!/bin/sh
# Writes two_voices.wav: two espeak-ng voices, the second entering at 1.4 s while the first still
# speaks, mixed to 16 kHz mono 16-bit. sox runs in repeatable mode.
#   make_two_voices.sh OUT_DIR
set -eu
out=${1:?usage: make_two_voices.sh OUT_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 160 -w "$tmp/a.wav" "Please call me back after lunch."
espeak-ng -v en-gb+f3 -p 70 -s 150 -w "$tmp/b.wav" "See you tomorrow at the station."
sox -R "$tmp/a.wav" -r 16000 -c 1 -b 16 "$tmp/a16.wav" pad 0.2 1.6
sox -R "$tmp/b.wav" -r 16000 -c 1 -b 16 "$tmp/b16.wav" pad 1.4 0.2
sox -R -m "$tmp/a16.wav" "$tmp/b16.wav" "$out/two_voices.wav"
