/*
 * Turns the session's decoded tokens into timed tokens, words, one segment and the texts, and
 * prepares host inputs for the encoder: the language prompt, the frame counts after each halving
 * stage and the chunked attention mask. Results are built from the finest level up, and only then
 * are the levels the run did not ask for removed. The token and word lists must be empty on entry,
 * because positions in them also index the ids gathered during the call.
 */
#include "arch/parakeet/results.h"

#include "arch/parakeet/model.h"

#include <cmath>
#include <limits>

namespace murmex::parakeet {
namespace {

bool is_lower_alpha(char c) {
    return c >= 'a' && c <= 'z';
}

bool is_alpha(char c) {
    return is_lower_alpha(c) || (c >= 'A' && c <= 'Z');
}

// Looks for the UTF-8 bytes of U+2581, the SentencePiece word-start mark. The casts matter where
// char is signed, as 0xE2 would then compare as negative.
bool starts_word(const std::string & piece) {
    return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
           static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

} // namespace

// Besides special ids, accepts the shape <language-region> with 2 or 3 lowercase letters, then 2
// to 4 letters of either case. "<en-US>" passes at the minimum of 7 characters; "<es-419>" fails
// on its digits.
bool is_locale_tag_token(const Tokenizer & tokenizer, int32_t id) {
    if (tokenizer.is_special(id)) {
        return true;
    }
    const std::string & p = tokenizer.token_to_piece(id);
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') {
        return false;
    }
    const size_t dash = p.find('-');
    if (dash == std::string::npos || dash < 3 || dash > 4) {
        return false;
    }
    for (size_t i = 1; i < dash; ++i) {
        if (!is_lower_alpha(p[i])) {
            return false;
        }
    }
    // What is left after the language, the dash and both brackets: for "<en-US>", 7 - 2 - 3 = 2.
    const size_t region = p.size() - 2 - dash;
    if (region < 2 || region > 4) {
        return false;
    }
    for (size_t i = dash + 1; i + 1 < p.size(); ++i) {
        if (!is_alpha(p[i])) {
            return false;
        }
    }
    return true;
}

// Leading spaces go as well, because an empty output counts as following a space. Tabs and
// newlines are left alone.
std::string collapse_spaces(const std::string & text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) {
            continue;
        }
        out += c;
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

void build_offline_results(ParakeetSession & s, const ParakeetModel & m, const murmex_run_params * params) {
    const ModelHParams & hp = m.hparams;
    // Milliseconds per encoder frame: subsampling 8 with a hop of 160 at 16000 Hz gives 80. The
    // 1000.0 keeps the division in floating point.
    const double frame_ms = hp.subsampling_factor * 1000.0 * hp.hop_length / hp.sample_rate;
    const bool keep_tags = params != nullptr && (params->keep_special_tags & 1) != 0;
    const Tokenizer & tok = m.vocab;

    std::vector<int32_t> all_ids, kept_ids;
    s.tokens.reserve(s.decoded.size());
    for (const DecodedToken & d : s.decoded) {
        all_ids.push_back(d.token_id);
        if (!keep_tags && is_locale_tag_token(tok, d.token_id)) {
            continue;
        }
        // Grows in step with s.tokens, so one index names the same token in both; the word texts
        // below rely on it.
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
    s.raw_text = tok.decode(all_ids.data(), static_cast<int32_t>(all_ids.size()));
    // When nothing or only tags were decoded, the raw text is set but no segment is added and
    // has_result is not touched.
    if (s.tokens.empty()) {
        return;
    }
    for (size_t i = 0; i < s.tokens.size(); ++i) {
        TokenResult & t = s.tokens[i];
        // The first token opens a word even without the mark, so s.words.back() always exists
        // below.
        if (i == 0 || starts_word(tok.token_to_piece(t.id))) {
            WordResult w;
            w.t0_ms = t.t0_ms;
            w.first_token = static_cast<int32_t>(i);
            s.words.push_back(w);
        }
        WordResult & w = s.words.back();
        w.t1_ms = t.t1_ms;
        w.n_tokens += 1;
        t.word_index = static_cast<int32_t>(s.words.size() - 1);
    }
    for (WordResult & w : s.words) {
        std::string text = tok.decode(kept_ids.data() + w.first_token, w.n_tokens);
        if (!text.empty() && text.front() == ' ') {
            text.erase(0, 1);
        }
        w.text = std::move(text);
    }
    SegmentResult seg;
    seg.t0_ms = s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.back().t1_ms;
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.text = collapse_spaces(tok.decode(kept_ids.data(), static_cast<int32_t>(kept_ids.size())));
    s.text = seg.text;

    // Trimming waits until here because the word and segment texts and times are derived from the
    // tokens. Without params, or with AUTO, the model's finest supported kind applies.
    int32_t kind = params != nullptr ? params->timestamps : MURMEX_TIMESTAMPS_AUTO;
    if (kind == MURMEX_TIMESTAMPS_AUTO) {
        kind = m.capabilities.max_timestamp_kind;
    }
    if (kind == MURMEX_TIMESTAMPS_WORD) {
        s.tokens.clear();
        // The token ranges would point into the list just cleared, so they are zeroed.
        for (WordResult & w : s.words) {
            w.first_token = 0;
            w.n_tokens = 0;
        }
        seg.n_tokens = 0;
    } else if (kind == MURMEX_TIMESTAMPS_SEGMENT) {
        s.tokens.clear();
        s.words.clear();
        seg.n_words = 0;
        seg.n_tokens = 0;
    } else if (kind == MURMEX_TIMESTAMPS_NONE) {
        s.tokens.clear();
        s.words.clear();
        seg.t0_ms = seg.t1_ms = 0;
        seg.n_words = 0;
        seg.n_tokens = 0;
    }
    s.segments.push_back(std::move(seg));
    s.returned_timestamp_kind = kind;
    s.has_result = 1;
}

// A missing or empty language takes the automatic prompt, or else the first listed one. Locales
// must match exactly; an unknown one gives -1, as does a model without prompts.
int32_t prompt_id_for_language(const ModelHParams & hp, const char * language) {
    if (!hp.has_prompt) {
        return -1;
    }
    if (language == nullptr || *language == '\0') {
        if (hp.prompt_auto_id >= 0) {
            return hp.prompt_auto_id;
        }
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
    }
    for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
        if (hp.prompt_locales[i] == language) {
            return hp.prompt_indices[i];
        }
    }
    return -1;
}

// The prompt index runs fastest, then the frame, then the utterance: with 128 prompts and 10
// frames, id 3 at frame 2 of utterance 1 sets entry (10 + 2) * 128 + 3 = 1539. On false the output
// is already sized but may be only partly filled.
bool build_prompt_onehot(std::vector<float> & out, int32_t n_prompts, int32_t n_frames, int32_t batch,
                         const std::vector<int32_t> & ids) {
    out.assign(static_cast<size_t>(n_prompts) * static_cast<size_t>(n_frames) * static_cast<size_t>(batch),
               0.0f);
    if (ids.empty()) {
        return false;
    }
    for (int32_t b = 0; b < batch; ++b) {
        // Utterances beyond the list take the first id, so a single id serves a whole batch.
        const int32_t id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids[0];
        if (id < 0 || id >= n_prompts) {
            return false;
        }
        for (int32_t t = 0; t < n_frames; ++t) {
            out[(static_cast<size_t>(b) * n_frames + t) * n_prompts + id] = 1.0f;
        }
    }
    return true;
}

// Entry 0 is the mel length, and each later entry is the length after one more halving. With c = 1
// a stage rounds up, 100 giving 50, 25, 13; with c = 0 it gives 51, 26, 14. A length of 0 still
// yields 1.
std::array<int32_t, 4> subsampled_lengths(const ModelHParams & hp, int64_t n_samples, int32_t n_mel_frames) {
    const int32_t c = hp.att_context_style == att_style_chunked_limited ? 0 : 1;
    std::array<int32_t, 4> l{};
    l[0] = hp.kestrel_length_masking ? static_cast<int32_t>(n_samples / hp.hop_length) : n_mel_frames;
    for (int i = 1; i < 4; ++i) {
        l[i] = (l[i - 1] - c) / 2 + 1;
    }
    return l;
}

// Each row covers its own chunk and the left_chunks before it, 0 for open and minus infinity for
// blocked. With 5 frames, chunks of 2 and one left chunk, rows are 4 wide: frame 0 covers keys -2
// to 1 and opens the last two, frame 4 covers 2 to 5 and blocks key 5.
void fill_chunk_window_mask(std::vector<float> & mask, int64_t n_frames, int64_t chunk, int64_t left_chunks) {
    const int64_t w = chunk * (1 + left_chunks);
    const int64_t n_chunks = (n_frames + chunk - 1) / chunk;
    mask.assign(static_cast<size_t>(n_chunks * chunk * w), -std::numeric_limits<float>::infinity());
    for (int64_t q = 0; q < n_chunks; ++q) {
        for (int64_t r = 0; r < chunk; ++r) {
            float * row = mask.data() + (q * chunk + r) * w;
            if (q * chunk + r >= n_frames) {
                // Rows that pad the last chunk keep one open entry, since a softmax over nothing
                // but minus infinity gives NaN.
                row[0] = 0.0f;
                continue;
            }
            for (int64_t j = 0; j < w; ++j) {
                const int64_t key = (q - left_chunks) * chunk + j;
                if (key >= 0 && key < n_frames) {
                    row[j] = 0.0f;
                }
            }
        }
    }
}

} // namespace murmex::parakeet
