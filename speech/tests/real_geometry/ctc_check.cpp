/*
 * Runs a CTC model once for its dumps and compares those with the golden entries; the transcript
 * serves only for its status. Class-major logits are transposed once, ahead of both comparisons
 * that use them.
 */
#include "ctc_check.h"

namespace real_geometry {
namespace {

Row named(Row row, const char * quantity) {
    row.quantity = quantity;
    return row;
}

} // namespace

// The granite_nar check relies on the order features, encoder, logits, argmax: it inserts rows at
// position 2 and takes fewer than 4 rows as a failed run.
std::vector<Row> check_ctc_family(const Case & c, const CtcDumps & dumps) {
    const test_support::GoldenFile golden(c.golden_path());
    murmex_run_params params;
    murmex_run_params_init(&params);
    const Transcript t = transcribe(c, params);
    if (t.status != MURMEX_STATUS_OK) {
        return {run_failed(t.status)};
    }
    const Tolerance tolerance;
    std::vector<Row> rows;
    rows.push_back(
        dumps.features_band_major
            ? compare_band_major_features(c, golden, dumps.features, tolerance)
            : named(compare_values(golden, "features", read_dump(c, dumps.features), tolerance), "features"));
    rows.push_back(named(
        compare_values(golden, c.file_type + ".encoder", read_dump(c, dumps.encoder), tolerance), "encoder"));
    std::vector<float> logits = read_dump(c, dumps.logits);
    if (dumps.logits_class_major) {
        const std::vector<size_t> shape = read_dump_shape(c, dumps.logits);
        logits = shape.size() == 2 ? transposed(logits, shape[0], shape[1]) : std::vector<float>{};
    }
    rows.push_back(named(compare_values(golden, c.file_type + ".logits", logits, tolerance), "logits"));
    // Two logits can each move by the tolerance in opposite directions, so only a margin above
    // twice it fixes the winner. The arguments are evaluated before the row is added, so
    // rows.back() is still the logits row.
    rows.push_back(compare_frame_argmax(logits, golden.ints(c.file_type + ".tokens"),
                                        golden.floats(c.file_type + ".margins"),
                                        2.0 * rows.back().tolerance));
    return rows;
}

} // namespace real_geometry
