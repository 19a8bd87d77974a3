/*
 * Turns live transcription updates into overlay events and running statistics.
 * make_stream_text_state settles once, from the language evidence, whether text will be converted
 * to the user's Chinese script or must first be identified. emit_stream_text then takes each
 * update through the same path: record the numbers, pick the script class if it is still open,
 * convert, emit as JSON, and log performance now and then. The state carries the chosen class from
 * one update to the next, while the statistics are shared with the live thread under their mutex.
 */
#include "managers/transcription/stream_text.h"

#include "audio_toolkit/text/language_id.h"
#include "audio_toolkit/text/post_filter.h"
#include "managers/transcription/log.h"

#include <nlohmann/json.hpp>

namespace sonvera::transcription {
namespace {

using StreamKind = OutputLanguageEvidence::Kind;
using namespace std::chrono_literals;

// Counted in characters, not bytes: "你好" is six bytes but two characters, so it is still too short
// to identify.
constexpr std::size_t detection_minimum_chars = 6;
constexpr auto perf_log_interval = 5s;

// Any language other than the two Chinese ones gives unknown, which emit_stream_text treats as
// text to pass through unconverted.
ScriptClass script_class_of(std::string_view code) {
    switch (audio_toolkit::map_detected_language(code)) {
    case audio_toolkit::DetectedLanguage::chinese:
        return ScriptClass::chinese;
    case audio_toolkit::DetectedLanguage::cantonese:
        return ScriptClass::cantonese;
    default:
        return ScriptClass::unknown;
    }
}

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char byte : text)
        count += (byte & 0xC0) != 0x80;
    return count;
}

double seconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

std::string to_json(const StreamTextEvent & event) {
    nlohmann::ordered_json payload;
    payload["committed"] = event.committed;
    payload["tentative"] = event.tentative;
    // By default dump throws on invalid UTF-8; the replace handler substitutes U+FFFD instead, so
    // a malformed piece of text cannot stop the update callback.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The app, stats and now arguments must be set, because emit_stream_text uses them without a
// check.
StreamTextState make_stream_text_state(std::shared_ptr<const TranscriptionAppHandle> app,
                                       std::vector<std::string> candidate_languages,
                                       std::shared_ptr<LivePreviewStats> stats, ChineseScript chinese_script,
                                       const OutputLanguageEvidence & evidence, SteadyClock now) {
    StreamTextState state;
    state.app = std::move(app);
    state.candidate_languages = std::move(candidate_languages);
    state.stats = std::move(stats);
    state.chinese_script = chinese_script;
    state.now = std::move(now);
    const bool converting = chinese_script != ChineseScript::as_transcribed;
    // Identifying the language is only worth its cost when a conversion could follow and the
    // evidence does not already name the language.
    state.detect_from_text = converting && evidence.kind == StreamKind::unknown;
    // Translated text is English whatever was spoken, so the class comes from "en" and not from
    // the evidence's code.
    if (converting && evidence.kind != StreamKind::unknown)
        state.script_class = script_class_of(
            evidence.kind == StreamKind::translated_to_english ? std::string_view("en") : evidence.code);
    return state;
}

void emit_stream_text(StreamTextState & state, const LiveUpdate & update) {
    LivePreviewStats & stats = *state.stats;
    // The lock is held to the end, through the emit and the log call. The mutex is not recursive,
    // so the app's emit must not lock these statistics again.
    std::lock_guard lock(stats.mutex);
    // Compute time adds up over the stream, while the values below replace those of the previous
    // update.
    stats.model_compute += update.elapsed;
    stats.input_received_ms = update.update.input_received_ms;
    stats.committed_ms = update.update.audio_committed_ms;
    stats.buffered_ms = update.update.buffered_ms;
    stats.revision = static_cast<std::uint32_t>(update.update.revision);

    if (update.text) {
        ++stats.updates_emitted;
        const std::string & committed = update.text->committed;
        const std::string & tentative = update.text->tentative;
        // A class once found stays for the rest of the stream. Text identified as some other
        // language leaves it unknown, and the next update with text tries again.
        if (state.script_class == ScriptClass::unknown && state.detect_from_text) {
            const std::string joined = committed + tentative;
            if (char_count(joined) >= detection_minimum_chars)
                if (auto code = audio_toolkit::identify_text_language(joined, state.candidate_languages))
                    state.script_class = script_class_of(*code);
        }
        StreamTextEvent event{committed, tentative};
        if (state.script_class != ScriptClass::unknown) {
            const bool cantonese = state.script_class == ScriptClass::cantonese;
            // The two parts are converted separately so that the boundary between committed and
            // tentative text survives.
            event.committed = convert_chinese_script(committed, cantonese, state.chinese_script);
            event.tentative = convert_chinese_script(tentative, cantonese, state.chinese_script);
        }
        state.app->emit(stream_text_event, to_json(event));
    }

    const auto now = state.now();
    if (now - stats.last_perf_log >= perf_log_interval) {
        // Audio runs at 16000 samples per second: 48000 samples are 3.00s, and with 1.5s of
        // compute the line reports 2.00x. Zero compute reports 0.00x instead of dividing by it.
        const double streamed = static_cast<double>(stats.samples_fed) / 16000.0;
        const double compute = seconds(stats.model_compute);
        log_to(manager_target, spdlog::level::debug,
               "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
               "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, "
               "{} updates emitted",
               streamed, compute, compute > 0 ? streamed / compute : 0.0,
               static_cast<double>(stats.input_received_ms) / 1000.0,
               static_cast<double>(stats.committed_ms) / 1000.0, stats.buffered_ms, stats.revision,
               stats.frames_fed, stats.updates_emitted);
        stats.last_perf_log = now;
    }
}

} // namespace sonvera::transcription
