// MOSS Transcribe-Diarize at its published geometry (tools/reference/real_geometry/moss.py) through
// murmex_run: the first chunk's log-mel and encoder output, the adaptor output and the prompt's last logits
// as the library dumps them, and the greedy text.

#include "decoder_check.h"

namespace {

std::vector<real_geometry::Row> check(const real_geometry::Case & c) {
    // The log-mel is band-major [80][3000] in both.
    return real_geometry::check_decoder_family(
        c,
        {{"features", "enc.mel.in", false}, {"ln_post", "enc.ln_post.out"}, {"adaptor", "enc.adaptor.out"}});
}

} // namespace

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "moss", check);
}
