// Qwen3-ASR at the geometry of Qwen3-ASR-0.6B (tools/reference/real_geometry/qwen3_asr.py) through
// murmex_run: the log-mel, the encoder and projector outputs and the prompt's last logits as the library
// dumps them, and the greedy text.

#include "decoder_check.h"

namespace {

std::vector<real_geometry::Row> check(const real_geometry::Case & c) {
    // The log-mel is band-major [128][frames] in both.
    return real_geometry::check_decoder_family(
        c, {{"features", "enc.mel.in", false}, {"ln_post", "enc.ln_post.out"}, {"proj", "enc.proj.out"}});
}

} // namespace

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "qwen3_asr", check);
}
