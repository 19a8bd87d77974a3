// Whisper at the published geometries (tools/reference/real_geometry/whisper.py) through murmex_run: the
// log-mel, the encoder output and the prompt's logits of the first window as the library dumps them, and
// the greedy text.

#include "harness.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f; // one greedy attempt, as the reference decodes
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.language = "en";
    params.task = MURMEX_TASK_TRANSCRIBE;
    params.timestamps = MURMEX_TIMESTAMPS_NONE;
    params.ext = &ext;
    const Transcript t = transcribe(c, params);
    if (t.status != MURMEX_STATUS_OK) {
        return {run_failed(t.status)};
    }
    const size_t vocab = golden.floats(c.file_type + ".logits").size();

    std::vector<Row> rows;
    const Tolerance tolerance;
    // Both frame-major: [3000 frames][mels].
    rows.push_back(compare_values(golden, "features", read_dump(c, "enc.mel.in"), tolerance));
    rows.back().quantity = "features";
    rows.push_back(compare_values(golden, c.file_type + ".encoder", read_dump(c, "enc.final"), tolerance));
    rows.back().quantity = "encoder";
    // The prompt pass dumps every prompt position's row; the first step reads the last.
    rows.push_back(compare_values(golden, c.file_type + ".logits",
                                  last_row(read_dump(c, "dec.logits_raw"), vocab), tolerance));
    rows.back().quantity = "logits";
    const double margin_needed = 2.0 * rows.back().tolerance;
    rows.push_back(compare_text(t.raw_text, golden.ints(c.file_type + ".text_bytes"),
                                golden.ints(c.file_type + ".piece_bytes"),
                                golden.floats(c.file_type + ".margins"), margin_needed));
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "whisper", real_geometry::check);
}
