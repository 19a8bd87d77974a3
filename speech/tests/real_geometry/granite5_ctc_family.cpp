// Granite Speech 5 CTC at the published 470M geometry (tools/reference/real_geometry/granite5_ctc.py)
// through murmex_run: the stacked log-mel and delta features, the encoder output, the CTC logits of every
// frame and the frame-wise argmax.

#include "ctc_check.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    // All three frame-major.
    return check_ctc_family(c, {.features = "mel.in", .encoder = "enc.out", .logits = "enc.ctc_logits"});
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "granite5_ctc", real_geometry::check);
}
