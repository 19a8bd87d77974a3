// Greedy CTC decoding of one utterance's logits and the session's result records.
#include "arch/granite5_ctc/granite5_ctc.h"

#include "core/dump.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace murmex::granite5_ctc {

// Takes the best id of each frame, merges runs of the same id and drops blanks. With blank 0, the
// best ids 5 5 0 5 give two tokens 5, at frames 0 and 3. Each token keeps the probability and
// index of the first frame of its run.
void greedy_ctc(const float * logits, int32_t t, int32_t v, int32_t blank, std::vector<CtcToken> & out) {
    out.clear();
    if (logits == nullptr || t <= 0 || v <= 0) {
        return;
    }
    // No id is -1, so the first frame is never mistaken for a repeat.
    int32_t prev = -1;
    for (int32_t frame = 0; frame < t; ++frame) {
        const float * row = logits + static_cast<size_t>(frame) * static_cast<size_t>(v);
        int32_t k = 0;
        for (int32_t j = 1; j < v; ++j) {
            // The strict comparison lets the lowest id win a tie.
            if (row[j] > row[k]) {
                k = j;
            }
        }
        if (k != prev && k != blank) {
            double sum = 0.0;
            for (int32_t j = 0; j < v; ++j) {
                // This is the softmax probability of k, taken relative to the largest logit: no
                // exponent exceeds 0, so large logits cannot overflow. Logits 2 and 0 give 1 / (1
                // + e^-2), about 0.88.
                sum += std::exp(static_cast<double>(row[j]) - static_cast<double>(row[k]));
            }
            out.push_back({k, sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f, frame});
        }
        // Updated on blanks too, which is what lets the same id be emitted again after a blank.
        prev = k;
    }
}

std::string normalize_whitespace(const std::string & raw) {
    std::string out;
    bool pending = false;
    for (const char ch : raw) {
        if (ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ') {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing space vanish and inner runs shrink to one: " a  b " becomes "a b".
            pending = !out.empty();
            continue;
        }
        if (pending) {
            out.push_back(' ');
            pending = false;
        }
        out.push_back(ch);
    }
    return out;
}

// Clears the old records first, then stores one record per token and a single segment over the
// audio. No word records are made, hence the word index of -1.
void commit_results(murmex_session & session, const Tokenizer & vocab, const std::vector<CtcToken> & tokens,
                    int64_t duration_ms) {
    session.tokens.clear();
    session.words.clear();
    session.segments.clear();
    session.text.clear();
    session.raw_text.clear();
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const CtcToken & token : tokens) {
        TokenResult r;
        r.id = token.id;
        r.text = vocab.decode(&token.id, 1);
        r.p = token.p;
        r.seg_index = 0;
        r.word_index = -1;
        session.tokens.push_back(std::move(r));
        ids.push_back(token.id);
    }
    session.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    // Set before the empty check, because audio without tokens is still a finished result, just
    // one with no segment.
    session.has_result = 1;
    if (tokens.empty()) {
        return;
    }
    // The ids are decoded together in one call; the separately decoded token texts are not joined.
    session.raw_text = vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    session.text = normalize_whitespace(session.raw_text);
    SegmentResult segment;
    segment.text = session.text;
    segment.t0_ms = 0;
    segment.t1_ms = std::max<int64_t>(duration_ms, 0);
    segment.first_token = 0;
    segment.n_tokens = static_cast<int32_t>(tokens.size());
    session.segments.push_back(std::move(segment));
}

void decode_logits(Granite5CtcSession & session, const Granite5CtcModel & model, const float * logits,
                   int32_t t, int32_t v, int64_t duration_ms, int batch_index) {
    // Dumping comes before the timer starts, so its cost stays out of decode_us. A negative batch
    // index means a single run, whose dump name has no suffix.
    if (dump_enabled()) {
        const std::string name = batch_index < 0 ? std::string("dec.ctc_logits")
                                                 : "dec.ctc_logits.b" + std::to_string(batch_index);
        const int64_t shape[2] = {t, v};
        dump_host_f32(name.c_str(), logits, static_cast<size_t>(t) * static_cast<size_t>(v), shape, 2,
                      "decoder.ctc_logits");
    }
    const int64_t start = ggml_time_us();
    std::vector<CtcToken> tokens;
    greedy_ctc(logits, t, v, model.hparams.blank_id, tokens);
    commit_results(session, model.vocab, tokens, duration_ms);
    session.decode_us = ggml_time_us() - start;
}

} // namespace murmex::granite5_ctc
