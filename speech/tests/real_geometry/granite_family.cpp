// Granite Speech at the granite-4.0-1b-speech widths (tools/reference/real_geometry/granite.py) through
// murmex_run: the stacked log-mel features, the encoder and projector outputs and the prompt's last logits
// as the library dumps them, and the greedy text.

#include "decoder_check.h"

namespace {

std::vector<real_geometry::Row> check(const real_geometry::Case & c) {
    // Features, encoder and projector are frame-major in both.
    return real_geometry::check_decoder_family(
        c, {{"features", "enc.mel.in", false}, {"encoder", "enc.out"}, {"proj", "proj.out"}});
}

} // namespace

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "granite", check);
}
