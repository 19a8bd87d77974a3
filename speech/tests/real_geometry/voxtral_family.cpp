// Voxtral at the Voxtral-Mini-3B geometry (tools/reference/real_geometry/voxtral.py) through murmex_run: the
// log-mel, the first window's encoder and projector outputs and the prompt's last logits as the library
// dumps them, and the greedy text.

#include "decoder_check.h"

namespace {

std::vector<real_geometry::Row> check(const real_geometry::Case & c) {
    // The log-mel is band-major [128][frames] in both; the encoder dumps are the first window's. The
    // reference prompts for English transcription; the library's run keeps room for 448 tokens.
    return real_geometry::check_decoder_family(
        c, {{"features", "enc.mel.in", false}, {"encoder", "enc.out"}, {"proj", "proj.out"}},
        {.language = "en", .headroom = 448});
}

} // namespace

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "voxtral", check);
}
