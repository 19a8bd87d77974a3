#pragma once

// The comparison of a family whose language-model decoder reads the audio as prompt embeddings: one
// murmex_run per file type, its dumped front-end and encoder quantities, the prompt's last logits and the
// greedy text, against the reference's unguarded greedy decode.

#include "harness.h"

#include <vector>

namespace real_geometry {

struct DumpedQuantity {
    const char * quantity; // golden entry, under the file type unless shared by every file
    const char * dump;     // the library's dump name
    bool per_file_type = true;
};

struct DecoderRun {
    const char * language = nullptr; // none: the model's default prompt
    // Positions past the prompt in the session's context: the least room the family's run asks for.
    int headroom = 256;
    // The dump of the prefill's logit rows.
    const char * logits_dump = "dec.logits_raw";
};

// The rows of `dumped` in order, then "logits" (the last row of the logits dump) and "text". The golden
// file holds "prompt_length", the logits and the greedy text entries of common.py.
std::vector<Row> check_decoder_family(const Case & c, const std::vector<DumpedQuantity> & dumped,
                                      const DecoderRun & run = {});

} // namespace real_geometry
