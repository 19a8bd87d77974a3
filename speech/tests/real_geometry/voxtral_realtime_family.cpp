// Voxtral realtime at the Voxtral-Mini-4B-Realtime geometry
// (tools/reference/real_geometry/voxtral_realtime.py): murmex_run's log-mel, encoder and projector outputs,
// the prompt's last logits and the greedy text; and where the case has them, the stream fed the audio in
// pieces of several sizes and finalized, whose transcript must be the reference's greedy one at the stream's
// delay.

#include "decoder_check.h"
#include "model_handles.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace real_geometry {
namespace {

struct Feeding {
    int piece;       // samples a feed call
    int interval_ms; // least new audio between processing calls; -1 the family's default
};

// 10 ms pieces at the default interval, and odd sizes processed on every call (frames and tokens cut
// anywhere).
constexpr Feeding feedings[] = {{160, -1}, {777, 0}};

std::pair<murmex_status, std::string> streamed(murmex_session * session, const std::vector<float> & audio,
                                               int32_t delay, const Feeding & feeding) {
    murmex_voxtral_realtime_stream_ext ext;
    murmex_voxtral_realtime_stream_ext_init(&ext);
    ext.num_delay_tokens = delay;
    ext.min_decode_interval_ms = feeding.interval_ms;
    murmex_stream_params sp;
    murmex_stream_params_init(&sp);
    sp.ext = &ext;
    murmex_status status = murmex_stream_begin(session, nullptr, &sp);
    for (size_t at = 0; status == MURMEX_STATUS_OK && at < audio.size();
         at += static_cast<size_t>(feeding.piece)) {
        const int count = static_cast<int>(std::min(static_cast<size_t>(feeding.piece), audio.size() - at));
        status = murmex_stream_feed(session, audio.data() + at, count, nullptr);
    }
    if (status == MURMEX_STATUS_OK) {
        status = murmex_stream_finalize(session, nullptr);
    }
    const char * text = murmex_full_text(session);
    std::string out = status == MURMEX_STATUS_OK && text != nullptr ? text : "";
    murmex_stream_reset(session);
    return {status, std::move(out)};
}

std::vector<Row> check_stream(const Case & c, const test_support::GoldenFile & golden, double margin_needed) {
    murmex_status status = MURMEX_STATUS_OK;
    murmex_test::Model model = murmex_test::load_model(c.model_path(), &status);
    if (model == nullptr) {
        return {run_failed(status)};
    }
    murmex_test::Session session = murmex_test::open_session(
        model.get(), c.file_type == "F32" ? MURMEX_KV_F32 : MURMEX_KV_DEFAULT, 0, c.threads);
    if (session == nullptr) {
        return {run_failed(MURMEX_STATUS_INVALID_ARGUMENT)};
    }
    const std::vector<float> audio = c.audio();
    const std::string key = c.file_type + ".stream";
    std::vector<Row> rows;
    for (const Feeding & feeding : feedings) {
        const auto [run, text] = streamed(session.get(), audio, golden.i32("stream.delay"), feeding);
        Row row = compare_text(text, golden.ints(key + ".text_bytes"), golden.ints(key + ".piece_bytes"),
                               golden.floats(key + ".margins"), margin_needed);
        row.quantity = fmt::format("stream {}", feeding.piece);
        if (run != MURMEX_STATUS_OK) {
            row.pass = false;
            row.note = fmt::format("{}; {}", murmex_status_string(run), row.note);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Row> check(const Case & c) {
    // The log-mel is band-major [128][frames] in both, the encoder and projector outputs those of the whole
    // padded clip. The family's run ignores the context size.
    std::vector<Row> rows = check_decoder_family(
        c, {{"features", "enc.mel.in", false}, {"encoder", "enc.out"}, {"proj", "proj.out"}},
        {.headroom = 0});
    const test_support::GoldenFile golden(c.golden_path());
    if (golden.ints(c.file_type + ".stream.tokens").empty()) {
        return rows;
    }
    // The stream's first-step logits are not dumped; its tokens need the margin the offline logits' tolerance
    // asks for.
    const auto logits =
        std::find_if(rows.begin(), rows.end(), [](const Row & r) { return r.quantity == "logits"; });
    const double margin_needed = logits != rows.end() ? 2.0 * logits->tolerance : 0.0;
    for (Row & row : check_stream(c, golden, margin_needed)) {
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "voxtral_realtime", real_geometry::check);
}
