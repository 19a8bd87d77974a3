#pragma once

#include "worker_protocol/records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::headless {

struct TranscriptionReport {
    double audio_secs = 0;
    std::uint64_t best_ms = 0;
    std::optional<std::string> bound_backend;
    std::uint64_t load_ms = 0;
    std::string model;
    std::string requested_device;
    double rtf = 0;
    std::string text;
    std::vector<std::uint64_t> transcribe_ms;
    // A decoder guard stopped the reported text short.
    worker_protocol::OutputCut cut = worker_protocol::OutputCut::None;
};

// The two lines "model=... rtf=...x" and "text: ...", then "note: ..." when the text was cut short.
std::string report_text(const TranscriptionReport & report);
// One compact JSON object, keys in byte order, "cut" ("repetition" or "truncated") only when the text was
// cut short; fails only on text that is not UTF-8.
std::expected<std::string, std::string> report_json(const TranscriptionReport & report);

} // namespace sonvera::headless
