#pragma once

// The rows every family with an encoder and a token decoder shares: the features (dumped band-major), the
// encoder output, the row of log-probabilities the first step reads and the greedy tokens (their ids, or
// their text where the library reports no ids).

#include "harness.h"

namespace real_geometry {

struct DumpNames {
    const char * features = "enc.mel.in"; // null for a model that reads raw audio
    const char * encoder = "enc.final";
    const char * logits; // rows of the vocabulary; the last is compared
    bool tokens_as_text = false;
};

std::vector<Row> check_encoder_decoder(const Case & c, const murmex_run_params & params,
                                       const DumpNames & names);

} // namespace real_geometry
