#pragma once

// The trained Moonshine files the model cache holds, and speech made by espeak-ng.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace moonshine_test {

// The cached GGUF file `name` (e.g. "moonshine-tiny-F32.gguf"); empty with `why` set when it is missing.
std::string cached_model(const std::string & name, std::string & why);

// 16 kHz mono samples of `text` spoken by espeak-ng (en-us, 150 words a minute) with 0.3 s of silence
// on both sides, converted without dither so every run gets the same samples; empty with `why` set when a
// tool fails.
std::vector<float> speak(const std::string & text, std::string & why);

// Reads a 16-bit PCM mono WAV file.
std::vector<float> read_wav(const std::string & path, std::string & why);

// A JSON file (the golden tables).
nlohmann::json read_json(const std::string & path);

// Strings of a JSON array of strings (the sentence table).
std::vector<std::string> read_string_array(const std::string & path);

// Lower-case words of a text, punctuation dropped, as word error rates count them.
std::vector<std::string> words(const std::string & text);
int word_errors(const std::string & reference, const std::string & hypothesis);

} // namespace moonshine_test
