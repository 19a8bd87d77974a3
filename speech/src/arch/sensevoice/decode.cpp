/*
 * Turns one utterance's log-probabilities into the session's results by greedy CTC decoding.
 * ctc_decode takes the best token of each frame, merges repeats, drops blanks and derives the
 * language, tokens, texts and one segment from the ids that are left. Ids and language are cleared
 * first, but tokens and segments are appended to, so the caller must start with both empty.
 */
#include "arch/sensevoice/encode.h"

#include <cmath>
#include <cstring>

namespace murmex::sensevoice {
namespace {

constexpr int32_t blank_id = 0;

bool wants_detection(const char * language) {
    return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

std::string piece_text(const Tokenizer & vocab, int32_t id) {
    return vocab.decode(&id, 1);
}

std::string without_leading_space(std::string s) {
    if (!s.empty() && s.front() == ' ') {
        s.erase(0, 1);
    }
    return s;
}

// "<|en|>" -> "en" for the five language tags; empty otherwise.
std::string language_of_tag(const Tokenizer & vocab, int32_t id) {
    if (!vocab.is_control(id)) {
        return {};
    }
    const std::string p = without_leading_space(piece_text(vocab, id));
    // Five characters is the shortest tag with something between the marks. "<|yue|>" has 7, so
    // substr(2, 3) yields "yue".
    if (p.size() < 5 || p.compare(0, 2, "<|") != 0 || p.compare(p.size() - 2, 2, "|>") != 0) {
        return {};
    }
    const std::string inner = p.substr(2, p.size() - 4);
    for (const char * code : {"zh", "en", "yue", "ja", "ko"}) {
        if (inner == code) {
            return inner;
        }
    }
    return {};
}

} // namespace

void ctc_decode(SenseVoiceSession & session, const SenseVoiceModel & model, const murmex_run_params * params,
                const float * log_probs, int n_frames, int vocab, const char * language, int64_t n_samples) {
    const int64_t start = ggml_time_us();
    const Tokenizer & tok = model.vocab;
    session.ids.clear();
    session.ids.reserve(static_cast<size_t>(n_frames));
    // -1 matches no token id, so the first frame always counts as a change.
    int32_t previous = -1;
    for (int f = 0; f < n_frames; ++f) {
        if (vocab < 2) {
            previous = blank_id;
            continue;
        }
        const float * row = log_probs + static_cast<int64_t>(f) * vocab;
        int32_t best = 0;
        for (int v = 1; v < vocab; ++v) {
            // The strict comparison keeps the lower id on a tie, so blank wins over an equal
            // token.
            if (row[v] > row[best]) {
                best = v;
            }
        }
        // A blank also updates previous, which lets a real repetition through: best ids 0 5 5 0 5
        // 7 7 give 5 5 7.
        if (best != previous) {
            if (best != blank_id) {
                session.ids.push_back(best);
            }
            previous = best;
        }
    }
    const std::vector<int32_t> & ids = session.ids;
    session.language.clear();
    // Only the first emitted id is examined; a caller who names a language gets an empty
    // session.language.
    if (wants_detection(language) && !ids.empty()) {
        session.language = language_of_tag(tok, ids.front());
    }
    for (const int32_t id : ids) {
        TokenResult t;
        t.id = id;
        t.text = piece_text(tok, id);
        t.word_index = -1;
        session.tokens.push_back(std::move(t));
    }
    const bool keep = params != nullptr && params->keep_special_tags != 0;
    std::vector<int32_t> shown;
    for (const int32_t id : ids) {
        if (keep || !tok.is_control(id)) {
            shown.push_back(id);
        }
    }
    session.text = shown.empty()
                       ? std::string()
                       : without_leading_space(tok.decode(shown.data(), static_cast<int32_t>(shown.size())));
    session.raw_text = ids.empty() ? std::string() : tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    SegmentResult seg;
    seg.text = session.text;
    const int32_t rate = model.hparams.sample_rate;
    // Rounded to the nearest millisecond: 40000 samples at 16000 Hz end at 2500.
    seg.t1_ms = rate > 0 ? std::llround(static_cast<double>(n_samples) * 1000.0 / rate) : 0;
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(session.tokens.size());
    session.segments.push_back(std::move(seg));
    session.returned_timestamp_kind = 0;
    session.has_result = 1;
    session.decode_us = ggml_time_us() - start;
}

} // namespace murmex::sensevoice
