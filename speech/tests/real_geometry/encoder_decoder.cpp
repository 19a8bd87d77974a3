#include "encoder_decoder.h"

namespace real_geometry {

std::vector<Row> check_encoder_decoder(const Case & c, const murmex_run_params & params,
                                       const DumpNames & names) {
    const test_support::GoldenFile golden(c.golden_path());
    // The F32 file runs with an F32 cache, so its rows measure the library's arithmetic alone.
    const Transcript t = transcribe(c, params, 0, c.file_type == "F32" ? MURMEX_KV_F32 : MURMEX_KV_DEFAULT);
    // A run stopped at a repetition or at the length cap keeps its tokens so far, which stand; the cap lies
    // past the reference's steps.
    const bool cut = t.status == MURMEX_STATUS_OUTPUT_REPETITION;
    if (t.status != MURMEX_STATUS_OK && !cut && t.status != MURMEX_STATUS_OUTPUT_TRUNCATED) {
        return {run_failed(t.status)};
    }
    const Tolerance tolerance;
    std::vector<Row> rows;
    if (names.features != nullptr) {
        rows.push_back(compare_band_major_features(c, golden, names.features, tolerance));
    }
    rows.push_back(compare_values(golden, c.file_type + ".encoder", read_dump(c, names.encoder), tolerance));
    rows.back().quantity = "encoder";
    const size_t vocab = golden.floats(c.file_type + ".logits").size();
    rows.push_back(compare_values(golden, c.file_type + ".logits",
                                  last_row(read_dump(c, names.logits), vocab), tolerance));
    rows.back().quantity = "logits";
    const double margin_needed = 2.0 * rows.back().tolerance;
    const std::vector<float> margins = golden.floats(c.file_type + ".margins");
    if (names.tokens_as_text) {
        rows.push_back(compare_text(t.raw_text, golden.ints(c.file_type + ".text_bytes"),
                                    golden.ints(c.file_type + ".piece_bytes"), margins, margin_needed, cut));
    } else {
        rows.push_back(
            compare_tokens(t.tokens, golden.ints(c.file_type + ".tokens"), margins, margin_needed, cut));
    }
    return rows;
}

} // namespace real_geometry
