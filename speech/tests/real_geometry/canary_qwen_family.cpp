// Canary-Qwen at the canary-qwen-2.5b geometry (tools/reference/real_geometry/canary_qwen.py) through
// murmex_run: the log-mel against NeMo's preprocessor, the encoder and projection outputs, the prompt's
// last logits and the greedy text.

#include "decoder_check.h"

namespace {

std::vector<real_geometry::Row> check(const real_geometry::Case & c) {
    // The log-mel is band-major [128][frames] in both, the encoder output [1024][T].
    return real_geometry::check_decoder_family(
        c, {{"features", "enc.mel.in", false}, {"encoder", "enc.final"}, {"proj", "perception.proj.out"}},
        {.logits_dump = "dec.logits_raw.gen0"});
}

} // namespace

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "canary_qwen", check);
}
