// Parakeet TDT at the 0.6B geometry (tools/reference/real_geometry/parakeet.py) through murmex_run: the
// features and encoder output as the library dumps them, the joint's first row (frame 0 from the start
// state) and the greedy token ids.

#include "harness.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    murmex_run_params params;
    murmex_run_params_init(&params);
    const Transcript t = transcribe(c, params);
    if (t.status != MURMEX_STATUS_OK) {
        Row failed;
        failed.quantity = "run";
        failed.note = murmex_status_string(t.status);
        return {failed};
    }
    const Tolerance tolerance;
    std::vector<Row> rows;
    // The dump is band-major [mels][frames], the golden frame-major.
    const size_t frames = c.audio().size() / 160 + 1; // the extractor's hop
    const size_t mels = golden.floats("features").size() / frames;
    rows.push_back(
        compare_values(golden, "features", transposed(read_dump(c, "enc.mel.in"), mels, frames), tolerance));
    rows.back().quantity = "features";
    rows.push_back(compare_values(golden, c.file_type + ".encoder", read_dump(c, "enc.final"), tolerance));
    rows.back().quantity = "encoder";
    rows.push_back(compare_values(golden, c.file_type + ".logits", read_dump(c, "dec.joint.0"), tolerance));
    rows.back().quantity = "logits";
    const double margin_needed = 2.0 * rows.back().tolerance;
    rows.push_back(compare_tokens(t.tokens, golden.ints(c.file_type + ".tokens"),
                                  golden.floats(c.file_type + ".margins"), margin_needed));
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "parakeet", real_geometry::check);
}
