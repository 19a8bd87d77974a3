// FunASR-Nano at the geometry of Fun-ASR-Nano-2512 (tools/reference/real_geometry/funasr_nano.py) through
// murmex_run: the stacked filter-bank features, the encoder and adaptor outputs and the prompt's last
// logits as the library dumps them, and the greedy text.

#include "decoder_check.h"

namespace {

std::vector<real_geometry::Row> check(const real_geometry::Case & c) {
    // Features, encoder and adaptor are frame-major in both.
    real_geometry::DecoderRun run;
    run.logits_dump = "dec.logits_raw.prefill";
    return real_geometry::check_decoder_family(c,
                                               {{"features", "frontend.fbank.lfr.cmvn.out", false},
                                                {"encoder", "enc.tp_norm.out"},
                                                {"adaptor", "adaptor.out"}},
                                               run);
}

} // namespace

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "funasr_nano", check);
}
