// SenseVoice at the SenseVoiceSmall geometry (tools/reference/real_geometry/sensevoice.py) through
// murmex_run: the stacked, normalised filter-bank features, the encoder output after the timestamp blocks'
// norm with the four prefix frames, the CTC log-probabilities of every frame and the frame-wise argmax.

#include "ctc_check.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    // All three frame-major.
    return check_ctc_family(
        c,
        {.features = "frontend.fbank.lfr.cmvn.out", .encoder = "enc.tp_norm.out", .logits = "ctc.log_probs"});
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "sensevoice", real_geometry::check);
}
