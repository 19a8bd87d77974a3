#pragma once

// The live stream's update callback: every update that carries text becomes a "stream-text-event" for
// the recording overlay, in the user's Chinese script, and the stream's statistics follow every update.

#include "managers/transcription/merge.h"
#include "managers/transcription/ports.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::transcription {

inline constexpr std::string_view stream_text_event = "stream-text-event";

struct StreamTextEvent {
    std::string committed;
    std::string tentative;
};
std::string to_json(const StreamTextEvent & event);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Shared by the live thread and the update callback; touched only under `mutex`.
struct LivePreviewStats {
    std::mutex mutex;
    std::chrono::nanoseconds model_compute{0};
    std::chrono::steady_clock::time_point last_perf_log;
    std::uint64_t frames_fed = 0;
    std::uint64_t updates_emitted = 0;
    std::uint64_t samples_fed = 0;
    std::int64_t input_received_ms = 0;
    std::int64_t committed_ms = 0;
    std::int64_t buffered_ms = 0;
    std::uint32_t revision = 0;
};

// Which Chinese conversion applies to the stream's text.
enum class ScriptClass { chinese = 0, cantonese = 1, unknown = 2 };

struct StreamTextState {
    std::shared_ptr<const TranscriptionAppHandle> app;
    std::vector<std::string> candidate_languages;
    std::shared_ptr<LivePreviewStats> stats;
    bool detect_from_text = false;
    ScriptClass script_class = ScriptClass::unknown;
    ChineseScript chinese_script = ChineseScript::as_transcribed;
    SteadyClock now;
};

StreamTextState make_stream_text_state(std::shared_ptr<const TranscriptionAppHandle> app,
                                       std::vector<std::string> candidate_languages,
                                       std::shared_ptr<LivePreviewStats> stats, ChineseScript chinese_script,
                                       const OutputLanguageEvidence & evidence, SteadyClock now);

// Runs on the engine's thread once per update, in order; never fails.
void emit_stream_text(StreamTextState & state, const LiveUpdate & update);

} // namespace sonvera::transcription
