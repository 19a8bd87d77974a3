// GigaAM v3 CTC at its published geometry (tools/reference/real_geometry/gigaam.py) through murmex_run: the
// log-mel features, the encoder output, the CTC log-probabilities of every frame and the frame-wise argmax.

#include "ctc_check.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    // The features band-major, the encoder output and log-probabilities frame-major.
    return check_ctc_family(c, {.features = "frontend.mel.out",
                                .features_band_major = true,
                                .encoder = "dec.enc_out",
                                .logits = "ctc.log_probs"});
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "gigaam", real_geometry::check);
}
