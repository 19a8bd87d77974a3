// Parakeet TDT at the 0.6B geometry (tools/reference/real_geometry/parakeet.py) through murmex_run; the
// first step's row is the joint's at frame 0 from the start state.

#include "encoder_decoder.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    return check_encoder_decoder(c, params, {.logits = "dec.joint.0"});
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "parakeet", real_geometry::check);
}
