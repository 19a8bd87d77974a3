// MedASR at its published geometry (tools/reference/real_geometry/medasr.py) through murmex_run: features,
// the encoder output after its final norm, the CTC logits of every frame and the frame-wise argmax.

#include "ctc_check.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    // Features frame-major, [frames][mels]; the logits class-major.
    return check_ctc_family(c, {.features = "mel.in",
                                .encoder = "enc.out_norm.out",
                                .logits = "enc.ctc_logits",
                                .logits_class_major = true});
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "medasr", real_geometry::check);
}
