#pragma once

// Greedy CTC decoding of the MedASR head and the results it writes into a session.

#include "arch/medasr/medasr.h"

#include <cstdint>
#include <vector>

namespace murmex::medasr {

// Milliseconds of one encoder frame in the token times, whatever the front end's hop.
inline constexpr int64_t token_frame_ms = 40;

// Best id per frame (the first maximum wins); blanks separate repeats; ids 1 to 3 are never emitted but
// break a repeat.
void greedy_ctc(const float * logits, int32_t vocab, int32_t frames, int32_t blank_id,
                std::vector<int32_t> & ids, std::vector<int32_t> & id_frames);

// Texts and per-token times of the emitted ids into the session.
void commit_results(murmex_session & session, const Tokenizer & vocab, const std::vector<int32_t> & ids,
                    const std::vector<int32_t> & id_frames);

} // namespace murmex::medasr
