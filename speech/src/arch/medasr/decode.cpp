/*
 * Reduces per-frame class scores to token ids and stores them in a session as text and timed
 * tokens. The two id vectors run in parallel: id_frames[i] is the frame at which ids[i] was
 * emitted. commit_results relies on that pairing to turn frames into milliseconds.
 */
#include "arch/medasr/decode.h"

namespace murmex::medasr {

void greedy_ctc(const float * logits, int32_t vocab, int32_t frames, int32_t blank_id,
                std::vector<int32_t> & ids, std::vector<int32_t> & id_frames) {
    ids.clear();
    id_frames.clear();
    int32_t prev = -1;
    for (int32_t t = 0; t < frames; ++t) {
        const float * row = logits + static_cast<size_t>(t) * static_cast<size_t>(vocab);
        int32_t k = 0;
        for (int32_t j = 1; j < vocab; ++j) {
            if (row[j] > row[k]) {
                k = j;
            }
        }
        if (k == blank_id) {
            // With blank 0, best ids 5 5 0 5 2 5 emit 5 at frames 0, 3 and 5: the blank and the 2
            // both end a run.
            prev = -1;
        } else if (k == prev) {
            continue;
        } else if (k >= 1 && k <= 3) {
            prev = k;
        } else {
            ids.push_back(k);
            id_frames.push_back(t);
            prev = k;
        }
    }
}

void commit_results(murmex_session & session, const Tokenizer & vocab, const std::vector<int32_t> & ids,
                    const std::vector<int32_t> & id_frames) {
    session.raw_text = vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    session.text = !session.raw_text.empty() && session.raw_text[0] == ' ' ? session.raw_text.substr(1)
                                                                           : session.raw_text;
    session.has_result = 1;
    session.returned_timestamp_kind = MURMEX_TIMESTAMPS_TOKEN;
    session.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        TokenResult token;
        token.id = ids[i];
        token.text = vocab.token_to_piece(ids[i]);
        token.p = 0.0f;
        // An id emitted at frame 3 spans 120 to 160 ms, however many frames repeat it.
        token.t0_ms = token_frame_ms * id_frames[i];
        token.t1_ms = token.t0_ms + token_frame_ms;
        token.seg_index = 0;
        token.word_index = -1;
        session.tokens.push_back(std::move(token));
    }
}

} // namespace murmex::medasr
