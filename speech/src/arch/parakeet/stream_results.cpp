// The visible result of a stream, rebuilt from its whole hypothesis: tokens and texts, no words or segments.
#include "arch/parakeet/model.h"
#include "arch/parakeet/results.h"
#include "arch/parakeet/stream.h"

#include <algorithm>
#include <cmath>

namespace murmex::parakeet {

// Each call starts from cleared lists, so results from an earlier hypothesis cannot linger. An
// empty hypothesis ends with has_result at 0.
void emit_tokens(ParakeetSession & s, const ParakeetModel & m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    if (s.decoded.empty()) {
        s.has_result = 0;
        s.returned_timestamp_kind = 0;
        return;
    }
    const ModelHParams & hp = m.hparams;
    // Factor 8, hop 160 and 16000 Hz give 80 ms, so a token at frame 12 with duration 3 spans 960
    // to 1200 ms. Floating point keeps fractional frame lengths until the final rounding.
    const double frame_ms = hp.subsampling_factor * 1000.0 * hp.hop_length / hp.sample_rate;
    const bool keep_tags = (s.stream.params.keep_special_tags & 1) != 0;
    const Tokenizer & tok = m.vocab;
    // Two id lists are needed because text leaves out locale tags unless they are asked for, while
    // raw_text keeps every token.
    std::vector<int32_t> all_ids, kept_ids;
    all_ids.reserve(s.decoded.size());
    for (const DecodedToken & d : s.decoded) {
        all_ids.push_back(d.token_id);
        if (!keep_tags && is_locale_tag_token(tok, d.token_id)) {
            continue;
        }
        kept_ids.push_back(d.token_id);
        TokenResult t;
        t.id = d.token_id;
        t.text = tok.decode(&d.token_id, 1);
        t.p = d.confidence;
        t.t0_ms = std::llround(frame_ms * d.frame);
        t.t1_ms = std::llround(frame_ms * (d.frame + d.duration));
        t.seg_index = 0;
        t.word_index = -1;
        s.tokens.push_back(std::move(t));
    }
    s.text = collapse_spaces(tok.decode(kept_ids.data(), static_cast<int32_t>(kept_ids.size())));
    s.raw_text = tok.decode(all_ids.data(), static_cast<int32_t>(all_ids.size()));
    if (s.stream.buffered_mode) {
        // The last window's zero look-ahead may place frames past the audio.
        const int64_t duration_ms = s.stream.received_us / 1000;
        // The end is clamped first and the start then follows it, so t0_ms never exceeds t1_ms.
        // With 1000 ms received, 1040 to 1200 becomes 1000 to 1000.
        for (TokenResult & t : s.tokens) {
            t.t1_ms = std::min(t.t1_ms, duration_ms);
            t.t0_ms = std::min(t.t0_ms, t.t1_ms);
        }
    }
    s.has_result = 1;
    s.returned_timestamp_kind = MURMEX_TIMESTAMPS_TOKEN;
}

} // namespace murmex::parakeet
