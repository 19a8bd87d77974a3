#include "decoder_check.h"

namespace real_geometry {

std::vector<Row> check_decoder_family(const Case & c, const std::vector<DumpedQuantity> & dumped,
                                      const DecoderRun & run) {
    const test_support::GoldenFile golden(c.golden_path());
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.language = run.language;
    // The F32 file runs with an F32 cache, so that it shows the library's arithmetic alone; the others
    // with the default cache. A context of the prompt and the headroom holds the decode to that many
    // tokens, without a cache of the model's whole context.
    const int kv_type = c.file_type == "F32" ? MURMEX_KV_F32 : MURMEX_KV_DEFAULT;
    const Transcript t = transcribe(c, params, golden.i32("prompt_length") + run.headroom, kv_type);
    // Without eos the decode stops at its budget, which the run reports with the whole result.
    if (t.status != MURMEX_STATUS_OK && t.status != MURMEX_STATUS_OUTPUT_TRUNCATED) {
        return {run_failed(t.status)};
    }
    const Tolerance tolerance;
    std::vector<Row> rows;
    const auto add = [&](const std::string & quantity, const std::string & key,
                         const std::vector<float> & ours) {
        rows.push_back(compare_values(golden, key, ours, tolerance));
        rows.back().quantity = quantity;
    };
    for (const DumpedQuantity & d : dumped) {
        add(d.quantity, d.per_file_type ? c.file_type + "." + d.quantity : d.quantity, read_dump(c, d.dump));
    }
    // With dumps on, a prefill keeps every position's row (a chunked one its last chunk's).
    const std::string logits = c.file_type + ".logits";
    add("logits", logits, last_row(read_dump(c, run.logits_dump), golden.floats(logits).size()));
    rows.push_back(compare_text(t.raw_text, golden.ints(c.file_type + ".text_bytes"),
                                golden.ints(c.file_type + ".piece_bytes"),
                                golden.floats(c.file_type + ".margins"), 2.0 * rows.back().tolerance));
    return rows;
}

} // namespace real_geometry
