// Qwen3-ASR at the geometry of Qwen3-ASR-0.6B (tools/reference/real_geometry/qwen3_asr.py) through
// murmex_run: the log-mel, the encoder and projector outputs and the prompt's last logits as the library
// dumps them, and the greedy text.

#include "harness.h"

#include <cstdlib>

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    murmex_run_params params;
    murmex_run_params_init(&params);
    // A context of the prompt and 256 more positions holds the decode to 256 tokens, the room the run needs.
    const int prompt_length = golden.i32("prompt_length");
    // The F32 file runs with an F32 cache, so that it shows the library's arithmetic alone; the others with
    // the default cache.
    const int kv_type = c.file_type == "F32" ? MURMEX_KV_F32 : MURMEX_KV_DEFAULT;
    const Transcript t = transcribe(c, params, prompt_length + 256, kv_type);
    // Without eos the decode stops at its budget, which the run reports with the whole result.
    if (t.status != MURMEX_STATUS_OK && t.status != MURMEX_STATUS_OUTPUT_TRUNCATED) {
        Row failed;
        failed.quantity = "run";
        failed.note = murmex_status_string(t.status);
        return {failed};
    }
    const Tolerance tolerance;
    std::vector<Row> rows;
    const auto add = [&](const char * quantity, const std::string & key, const std::vector<float> & ours) {
        rows.push_back(compare_values(golden, key, ours, tolerance));
        rows.back().quantity = quantity;
    };
    // Both are band-major [128][frames].
    add("features", "features", read_dump(c, "enc.mel.in"));
    add("ln_post", c.file_type + ".ln_post", read_dump(c, "enc.ln_post.out"));
    add("proj", c.file_type + ".proj", read_dump(c, "enc.proj.out"));
    const size_t vocab = golden.floats(c.file_type + ".logits").size();
    // With dumps on, the prefill keeps every prompt position's row; the first step reads the last.
    add("logits", c.file_type + ".logits", last_row(read_dump(c, "dec.logits_raw"), vocab));
    rows.push_back(compare_text(t.raw_text, golden.ints(c.file_type + ".text_bytes"),
                                golden.ints(c.file_type + ".piece_bytes"),
                                golden.floats(c.file_type + ".margins"), 2.0 * rows.back().tolerance));
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    // The reference decodes greedily without a guard; a random decoder soon repeats one token.
    setenv("MURMEX_NO_REPETITION_GUARD", "1", 1);
    return real_geometry::run_family(argc, argv, "qwen3_asr", real_geometry::check);
}
