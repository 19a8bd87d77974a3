#pragma once

// The comparison of a CTC family: one murmex_run per file type, its dumped features, encoder output and
// per-frame logits, and the frame-wise argmax, against the golden entries "features", "<type>.encoder",
// "<type>.logits", "<type>.tokens" and "<type>.margins".

#include "harness.h"

namespace real_geometry {

struct CtcDumps {
    const char * features;
    bool features_band_major = false; // dumped [mels][frames]; the golden is [frames][mels]
    const char * encoder;
    const char * logits;
    bool logits_class_major = false; // dumped [classes][frames]; the golden is [frames][classes]
};

std::vector<Row> check_ctc_family(const Case & c, const CtcDumps & dumps);

} // namespace real_geometry
