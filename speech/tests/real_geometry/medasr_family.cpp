// MedASR at its published geometry (tools/reference/real_geometry/medasr.py) through murmex_run: features,
// the encoder output after its final norm, the CTC logits of every frame and the frame-wise argmax.

#include "harness.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    murmex_run_params params;
    murmex_run_params_init(&params);
    const Transcript t = transcribe(c, params);
    if (t.status != MURMEX_STATUS_OK) {
        return {run_failed(t.status)};
    }
    const Tolerance tolerance;
    std::vector<Row> rows;
    // Both frame-major: [frames][mels].
    rows.push_back(compare_values(golden, "features", read_dump(c, "mel.in"), tolerance));
    rows.back().quantity = "features";
    rows.push_back(
        compare_values(golden, c.file_type + ".encoder", read_dump(c, "enc.out_norm.out"), tolerance));
    rows.back().quantity = "encoder";
    // The dump is class-major, [classes][frames]; the golden frame-major.
    const std::vector<size_t> shape = read_dump_shape(c, "enc.ctc_logits");
    const std::vector<float> logits = shape.size() == 2
                                          ? transposed(read_dump(c, "enc.ctc_logits"), shape[0], shape[1])
                                          : std::vector<float>{};
    rows.push_back(compare_values(golden, c.file_type + ".logits", logits, tolerance));
    rows.back().quantity = "logits";
    rows.push_back(compare_frame_argmax(logits, golden.ints(c.file_type + ".tokens"),
                                        golden.floats(c.file_type + ".margins"),
                                        2.0 * rows.back().tolerance));
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "medasr", real_geometry::check);
}
