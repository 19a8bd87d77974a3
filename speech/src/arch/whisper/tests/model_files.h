#pragma once

// The converted real Whisper files in the model cache (scripts/fetch-models) and WAV input.

#include <string>
#include <vector>

namespace whisper_test {

// The cached file `name`; empty with `why` set when it is missing.
std::string cached_model(const std::string & name, std::string & why);

// 16-bit PCM mono 16 kHz WAV samples; empty with `why` set otherwise.
std::vector<float> read_wav(const std::string & path, std::string & why);

// `text` spoken by espeak-ng in `language` (French in its male2 variant) at 150 words a minute with 0.3 s
// of silence on both sides, at 16 kHz without dither (as tools/reference/whisper_reference.py speaks it);
// empty with `why` set.
std::vector<float> speak(const std::string & language, const std::string & text, std::string & why);

// Word errors (substitutions, insertions, deletions) of `hypothesis` against `reference`, over lower-case
// words with punctuation dropped (bytes of multi-byte letters count as letters); the reference's word
// count in `reference_words`.
int word_errors(const std::string & reference, const std::string & hypothesis, int & reference_words);

} // namespace whisper_test
