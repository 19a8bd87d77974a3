// Moonshine streaming at its published geometry (tools/reference/real_geometry/moonshine_streaming.py)
// through murmex_run: the model reads raw audio, so the rows are the encoder output, the decoder's logits on
// the start token and the greedy text.

#include "encoder_decoder.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    return check_encoder_decoder(c, params,
                                 {.features = nullptr, .logits = "dec.logits_raw", .tokens_as_text = true});
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "moonshine_streaming", real_geometry::check);
}
