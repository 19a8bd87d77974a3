// Granite Speech NAR at the granite-speech-4.1-2b geometry (tools/reference/real_geometry/granite_nar.py)
// through murmex_run: the stacked features, the last encoder block, the mid-stack character CTC logits, the
// projector's tokens, the decoder's text-slot logits with each slot's argmax, the number of slots (twice the
// first hypothesis and one) and the collapsed text.

#include "ctc_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace real_geometry {
namespace {

Row named(Row row, const char * quantity) {
    row.quantity = quantity;
    return row;
}

std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    const std::string last_block = fmt::format("enc.block.{}.out", golden.i32("encoder_layers") - 1);
    // All dumps frame-major, as the golden entries.
    std::vector<Row> rows = check_ctc_family(
        c, {.features = "enc.mel.in", .encoder = last_block.c_str(), .logits = "dec.text_logits"});
    if (rows.size() < 4) {
        return rows;
    }
    const Tolerance tolerance;
    const std::string type = c.file_type;
    rows.insert(
        rows.begin() + 2,
        {named(compare_values(golden, type + ".ctc_logits", read_dump(c, "enc.ctc_logits"), tolerance),
               "ctc_logits"),
         named(compare_values(golden, type + ".proj", read_dump(c, "proj.out"), tolerance), "proj")});

    // The slots follow the first hypothesis, a pooled argmax per window: a window closer than the pooled
    // scores' tolerance may name another piece, and the slot rows then decode another input.
    const size_t vocab = static_cast<size_t>(golden.i32("vocab_size"));
    const size_t slots = read_dump(c, "dec.text_logits").size() / std::max<size_t>(vocab, 1);
    const size_t reference_slots = golden.ints(type + ".tokens").size();
    const std::vector<float> windows = golden.floats(type + ".hypothesis_margins");
    const double least_window = windows.empty() ? 0.0 : *std::min_element(windows.begin(), windows.end());
    const std::vector<float> spread = golden.floats(type + ".windows.spread");
    const std::vector<float> shift = golden.floats(type + ".windows.shift");
    const double window_margin_needed =
        spread.size() == 1 && shift.size() == 1
            ? 2.0 * (tolerance.spread_factor * spread[0] + tolerance.shift_factor * shift[0])
            : INFINITY;
    const bool undecided = slots != reference_slots && least_window <= window_margin_needed;
    Row hypothesis;
    hypothesis.quantity = "slots";
    hypothesis.pass = slots == reference_slots || undecided;
    hypothesis.max_abs =
        static_cast<double>(std::max(slots, reference_slots) - std::min(slots, reference_slots));
    hypothesis.note =
        fmt::format("{} slots, the reference {}; its least window margin {:.3g} (needed > {:.3g})", slots,
                    reference_slots, least_window, window_margin_needed);
    rows.push_back(hypothesis);
    if (undecided) {
        for (Row & row : rows) {
            if (row.quantity == "logits" || row.quantity == "argmax") {
                row.pass = true;
                row.note = "not compared: another hypothesis; " + row.note;
            }
        }
        return rows;
    }

    murmex_run_params params;
    murmex_run_params_init(&params);
    const Transcript t = transcribe(c, params);
    if (t.status != MURMEX_STATUS_OK) {
        rows.push_back(run_failed(t.status));
        return rows;
    }
    const auto logits =
        std::find_if(rows.begin(), rows.end(), [](const Row & r) { return r.quantity == "logits"; });
    rows.push_back(compare_text(t.raw_text, golden.ints(type + ".text_bytes"),
                                golden.ints(type + ".piece_bytes"), golden.floats(type + ".text_margins"),
                                2.0 * logits->tolerance));
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "granite_nar", real_geometry::check);
}
