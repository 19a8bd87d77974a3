// Canary at the canary-1b-v2 geometry (tools/reference/real_geometry/canary.py) through murmex_run for
// English transcription with punctuation; the library reports the text, not the ids.

#include "encoder_decoder.h"

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.language = "en";
    params.task = MURMEX_TASK_TRANSCRIBE;
    params.pnc = 2; // punctuation on
    return check_encoder_decoder(c, params, {.logits = "dec.logits", .tokens_as_text = true});
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "canary", real_geometry::check);
}
