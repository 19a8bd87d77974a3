/*
 * Turns one finished transcription report into output, either readable lines or a JSON object;
 * neither form measures or changes anything, and both mention a cut only when the report has one.
 */
#include "headless/report.h"

#include "managers/transcription/transcription_manager.h"
#include "json/writer.h"

#include <fmt/format.h>

namespace sonvera::headless {

std::string report_text(const TranscriptionReport & r) {
    // An unknown backend prints as "?", while the JSON form keeps its key with an empty value.
    // Seconds and rate are rounded to two decimals here, so 0.004 s of audio shows as 0.00s.
    std::string text = fmt::format(
        "model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\ntext: {}\n", r.model,
        r.requested_device, r.bound_backend.value_or("?"), r.audio_secs, r.load_ms, r.best_ms, r.rtf, r.text);
    if (r.cut != worker_protocol::OutputCut::None)
        text += fmt::format("note: {}\n", transcription::output_cut_text(r.cut));
    return text;
}

std::expected<std::string, std::string> report_json(const TranscriptionReport & r) {
    json::Array runs;
    for (const std::uint64_t ms : r.transcribe_ms)
        runs.push_back(json::Value::integer(ms));
    json::Object object{
        {"audio_secs", json::Value::float64(r.audio_secs)},
        {"best_ms", json::Value::integer(r.best_ms)},
        {"bound_backend", r.bound_backend ? json::Value::string(*r.bound_backend) : json::Value()},
        {"load_ms", json::Value::integer(r.load_ms)},
        {"model", json::Value::string(r.model)},
        {"requested_device", json::Value::string(r.requested_device)},
        {"rtf", json::Value::float64(r.rtf)},
        {"text", json::Value::string(r.text)},
        {"transcribe_ms", json::Value::array(std::move(runs))},
    };
    // Added last, but the by_name order places it between "bound_backend" and "load_ms". A cut
    // other than Repetition is written as "truncated".
    if (r.cut != worker_protocol::OutputCut::None)
        object.add("cut", json::Value::string(r.cut == worker_protocol::OutputCut::Repetition ? "repetition"
                                                                                              : "truncated"));
    auto text =
        json::write(json::Value::object(std::move(object)), {json::KeyOrder::by_name, json::Layout::compact});
    if (!text)
        return std::unexpected(text.error().message);
    return *text;
}

} // namespace sonvera::headless
