// The offline run: the padded clip through the front end and the whole-clip encoder, the fixed prompt
// through the decoder, then one token per audio token, by step or speculatively (drafts taken from the
// history, checked by one multi-token pass; the result is the greedy transcript either way).
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/log_fail.h"

#include "core/dump.h"
#include "core/log.h"
#include "decode/batched_greedy.h"

#include <algorithm>
#include <unordered_map>

namespace murmex::voxtral_realtime {
namespace {

// Turns one clip into text in a single run, with control going from run through run_offline to the
// phases in a fixed order. The session carries the data between them: features in s.mel, encoder
// output in s.audio_embeds, and keys and values in s.kv, which the prefill starts and one of the
// two decode loops extends. The compute context is reset before the encoder, prefill, decode and
// dump graphs are built, so tensors of an earlier graph must not be used after that.
constexpr size_t encoder_context_bytes = size_t{64} << 20;
constexpr size_t prefill_context_bytes = size_t{64} << 20;
constexpr size_t decode_context_bytes = size_t{128} << 20;
constexpr size_t tail_context_bytes = size_t{256} << 20;
constexpr int32_t run_initial_cache = 2048;
// A macro, because it is joined to the string literal before it at compile time. The space after
// the dash bytes also ends the last hex escape, which would otherwise swallow following hex
// digits.
#define OOM " \xE2\x80\x94 out of memory."

bool aborted(Session & s) {
    return decode_detail::abort_requested(s);
}

murmex_status context(Session & s, size_t bytes) {
    if (!reset_compute_context(s, bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral_realtime: compute context allocation failed" OOM);
    }
    return MURMEX_STATUS_OK;
}

// Sets both counters to the number of leading slots that hold decided tokens; they have to move
// together.
void set_fill(KvCache & kv, int32_t n) {
    kv.used = n;
    kv.second_counter = n;
}

std::vector<int32_t> iota(int32_t first, int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        v[static_cast<size_t>(i)] = first + i;
    }
    return v;
}

// One row per querying position: row r opens columns 0 to r, so a token sees itself and what came
// before. For t = 3 the rows open 1, 2 and 3 columns.
std::vector<ggml_fp16_t> causal_mask(int32_t t) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * t, mask_closed);
    for (int32_t r = 0; r < t; ++r) {
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * t, r + 1, mask_open);
    }
    return mask;
}

// The whole clip through the encoder into session.audio_embeds; N audio tokens in `n_audio`.
murmex_status encode(Session & s, const Model & m, int32_t frames, bool dump, int32_t & n_audio) {
    const HParams & hp = m.hparams;
    if (const murmex_status st = context(s, encoder_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m, frames, s.enc_flash);
    if (g.graph == nullptr || g.proj_out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            alloc_graph(s, g.graph, "voxtral_realtime run: encoder graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const size_t bins = static_cast<size_t>(hp.num_mel_bins);
    // The features lie bin by bin, while the graph takes them frame by frame. With 80 bins and 100
    // frames, bin 2 of frame 5 moves from index 2 * 100 + 5 = 205 to 5 * 80 + 2 = 402.
    std::vector<float> frame_major(bins * static_cast<size_t>(frames));
    for (size_t b = 0; b < bins; ++b) {
        for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
            frame_major[t * bins + b] = s.mel[b * static_cast<size_t>(frames) + t];
        }
    }
    std::vector<ggml_fp16_t> mask;
    fill_encoder_mask(mask, g.t_enc, hp.enc_sliding_window);
    const std::vector<int32_t> positions = iota(0, g.t_enc);
    ggml_backend_tensor_set(g.mel_in, frame_major.data(), 0, ggml_nbytes(g.mel_in));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    if (const murmex_status st = compute_graph(s, g.graph, "voxtral_realtime run: encoder compute failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    if (dump) {
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            dump_tensor(ggml_get_name(g.block_outs[i]), g.block_outs[i], "enc.block");
        }
        dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        dump_tensor("enc.out", g.enc_out, "enc");
        dump_tensor("proj.out", g.proj_out, "proj");
    }
    n_audio = g.n_tok;
    // The decoders index this by token number times hidden_size. Resizing also removes zero rows
    // that an earlier speculative run may have added at the end.
    s.audio_embeds.resize(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, s.audio_embeds.data(), 0, ggml_nbytes(g.proj_out));
    return MURMEX_STATUS_OK;
}

// The decoder cache holds N audio positions plus the k extra slots a verify pass writes at the clip end.
murmex_status prepare_cache(Session & s, const Model & m, int32_t need) {
    const HParams & hp = m.hparams;
    if (s.kv.k == nullptr || s.kv.capacity < need) {
        // A cache with enough room is reused; otherwise the capacity doubles until it fits, so a
        // need of 5000 goes from 2048 through 4096 to 8192. 64 bits keep the doubling from
        // wrapping before the limit check.
        int64_t capacity = run_initial_cache;
        while (capacity < need) {
            capacity *= 2;
        }
        // The old cache is freed first, so the two are not held at once; if the allocation then
        // fails, the old one is gone as well.
        causal_lm::kv_free(s.kv);
        if (capacity > count_limit * 2 ||
            !causal_lm::kv_init(s.kv, m.backends.primary, static_cast<int>(capacity), hp.n_kv_heads, hp.head_dim,
                                hp.dec_n_layers, kv_element_type(s))) {
            return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral_realtime run: KV cache allocation failed" OOM);
        }
    }
    // A reused cache still holds the previous clip's keys and values, so it is wiped before the
    // new prompt goes in.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    set_fill(s.kv, 0);
    return MURMEX_STATUS_OK;
}

// Runs all p prompt tokens in one pass, each with the audio row of the same index, and fills cache
// slots 0 to p - 1. t0 receives the token chosen for position p; it is not in the cache yet, so
// the decode loop has to feed it first.
murmex_status prefill(Session & s, const Model & m, const std::vector<int32_t> & prompt, int32_t & t0,
                      std::vector<float> * logits_out) {
    const HParams & hp = m.hparams;
    const int32_t p = static_cast<int32_t>(prompt.size());
    if (const murmex_status st = context(s, prefill_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const DecoderGraph g = build_prefill_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, p, s.dec_flash, false);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            alloc_graph(s, g.graph, "voxtral_realtime run: prefill graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const std::vector<int32_t> positions = iota(0, p);
    const std::vector<ggml_fp16_t> mask = causal_mask(p);
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data(), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    if (const murmex_status st = compute_graph(s, g.graph, "voxtral_realtime run: prefill compute failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    set_fill(s.kv, p);
    // With false as the last build argument, logits is a single row of vocab_size scores;
    // teacher_forced_dump passes true and reads rows by position.
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    t0 = first_max(logits.data(), hp.vocab_size);
    if (logits_out != nullptr) {
        *logits_out = std::move(logits);
    }
    return MURMEX_STATUS_OK;
}

// Step i feeds the last token with audio row i, writes cache slot i and reads the choice for
// position i + 1. With p = 4 and n = 6 it runs for i = 4 and 5, so at most two tokens join the t0
// that the caller already put in generated. One graph serves all steps; only its inputs change.
murmex_status decode_by_step(Session & s, const Model & m, int32_t p, int32_t n, int32_t t0,
                             std::vector<int32_t> & generated) {
    const HParams & hp = m.hparams;
    const DecoderGraph g = build_step_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, n, s.dec_flash);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = alloc_graph(s, g.graph, "voxtral_realtime run: step graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    if (t0 == m.special.eos_id) {
        return MURMEX_STATUS_OK;
    }
    // The prompt's slots are open from the start, and each step opens its own slot before
    // computing. Later slots hold nothing yet and stay closed.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n), mask_closed);
    std::fill_n(mask.begin(), p, mask_open);
    const size_t d = static_cast<size_t>(hp.hidden_size);
    int32_t last = t0;
    for (int32_t i = p; i < n; ++i) {
        if (aborted(s)) {
            return MURMEX_STATUS_ABORTED;
        }
        // kv_idx takes a 64-bit value and positions a 32-bit one, and each copy uses the
        // variable's size, so i cannot stand in for slot.
        const int64_t slot = i;
        mask[static_cast<size_t>(i)] = mask_open;
        ggml_backend_tensor_set(g.input_ids, &last, 0, sizeof last);
        ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(i) * d, 0, d * sizeof(float));
        ggml_backend_tensor_set(g.positions, &i, 0, sizeof i);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        if (const murmex_status st = compute_graph(s, g.graph, "voxtral_realtime run: step compute failed");
            st != MURMEX_STATUS_OK) {
            return st;
        }
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        set_fill(s.kv, i + 1);
        if (next == m.special.eos_id) {
            break;
        }
        generated.push_back(next);
        last = next;
    }
    return MURMEX_STATUS_OK;
}

// Feeds the last decided token plus k drafts in each pass, and the model's own choice after each
// fed token shows how many drafts were right. A prediction counts only if every token fed before
// it was the greedy one, which keeps the result equal to that of decode_by_step.
murmex_status decode_speculative(Session & s, const Model & m, const std::vector<int32_t> & prompt, int32_t n,
                                 int32_t k, int32_t t0, std::vector<int32_t> & generated) {
    const HParams & hp = m.hparams;
    const int32_t p = static_cast<int32_t>(prompt.size());
    const int32_t t = k + 1;
    const size_t d = static_cast<size_t>(hp.hidden_size);
    // A pass always covers t positions, so one that starts at cur = n - 1 reads audio rows up to n
    // - 1 + k. The added zero rows keep that read inside the vector, as the extra cache slots do
    // for the writes.
    s.audio_embeds.resize(static_cast<size_t>(n + k) * d, 0.0f);
    const DecoderGraph g = build_verify_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, t, n, s.dec_flash);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            alloc_graph(s, g.graph, "voxtral_realtime run: verify graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const int32_t eos = m.special.eos_id;
    // An index into history is also the token's position. At the top of each round history holds
    // cur + 1 tokens, with last at its end.
    std::vector<int32_t> history = prompt;
    history.push_back(t0);
    std::unordered_map<int32_t, int32_t> last_index;
    for (int32_t i = 0; i < p; ++i) {
        last_index[prompt[static_cast<size_t>(i)]] = i;
    }
    int32_t cur = p;
    int32_t last = t0;
    std::vector<int32_t> ids(static_cast<size_t>(t));
    std::vector<int32_t> positions(static_cast<size_t>(t));
    std::vector<int64_t> slots(static_cast<size_t>(t));
    std::vector<int32_t> predicted(static_cast<size_t>(t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * n);
    while (last != eos && cur < n) {
        if (aborted(s)) {
            return MURMEX_STATUS_ABORTED;
        }
        const auto found = last_index.find(last);
        const int64_t j = found == last_index.end() ? -1 : found->second;
        // Drafts are the tokens after index j in history, and draft_fallback_id where there is
        // none. For a prompt of 5, 7, 9 and t0 = 5, j is 0: k = 2 drafts 7, 9, and k = 4 drafts 7,
        // 9, 5 and the fallback. A wrong draft costs time but not correctness.
        ids[0] = last;
        for (int32_t i = 0; i < k; ++i) {
            const int64_t at = j + 1 + i;
            ids[static_cast<size_t>(i) + 1] =
                j >= 0 && at < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(at)] : draft_fallback_id;
        }
        // All rows shift with cur, so the mask is rebuilt. Row i opens the slots up to its own
        // position, capped at n columns: n = 10, cur = 8 and t = 4 open 9, 10, 10 and 10.
        // Predictions of rows past the clip end are not committed.
        std::fill(mask.begin(), mask.end(), mask_closed);
        for (int32_t i = 0; i < t; ++i) {
            positions[static_cast<size_t>(i)] = cur + i;
            slots[static_cast<size_t>(i)] = cur + i;
            std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i) * n, std::min(cur + i, n - 1) + 1, mask_open);
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(cur) * d, 0, ggml_nbytes(g.audio));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, ggml_nbytes(g.kv_idx));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        if (const murmex_status st = compute_graph(s, g.graph, "voxtral_realtime run: verify compute failed");
            st != MURMEX_STATUS_OK) {
            return st;
        }
        ggml_backend_tensor_get(g.argmax, predicted.data(), 0, ggml_nbytes(g.argmax));
        // predicted[i] is the choice after ids[i], so it must equal the draft ids[i + 1]; the
        // first mismatch ends the count. With ids 5, 7, 9 and predictions 7, 8, 2, accepted is 1.
        // The bound on n makes index n the last that can be committed, where decode_by_step stops
        // too.
        int32_t accepted = 0;
        while (accepted < k && predicted[static_cast<size_t>(accepted)] == ids[static_cast<size_t>(accepted) + 1] &&
               cur + accepted + 2 <= n) {
            ++accepted;
        }
        bool ended = false;
        int32_t committed = 0;
        // Takes one token more than the accepted drafts, because the prediction that refuted a
        // draft is itself the greedy choice. In that example 7 and 8 are committed, and 2,
        // computed after the wrong 9, is dropped.
        for (int32_t i = 0; i <= accepted; ++i) {
            if (cur + 1 + i > n) {
                break;
            }
            const int32_t token = predicted[static_cast<size_t>(i)];
            if (token == eos) {
                ended = true;
                break;
            }
            history.push_back(token);
            generated.push_back(token);
            last_index[token] = static_cast<int32_t>(history.size()) - 1;
            ++committed;
        }
        last_index[last] = cur;
        if (committed == 0) {
            if (!ended) {
                log(MURMEX_LOG_INFO, "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) "
                                     "\xE2\x80\x94 breaking",
                    cur, n, predicted[0]);
            }
            break;
        }
        // The newest token is chosen but not yet fed, so the fill level stops just before its
        // slot. Refused drafts leave entries in later slots, but the next pass writes k + 1 slots
        // from the new cur, which covers them all.
        cur = static_cast<int32_t>(history.size()) - 1;
        last = history.back();
        set_fill(s.kv, cur);
        if (ended) {
            break;
        }
    }
    return MURMEX_STATUS_OK;
}

// The teacher-forced pass of a dump: the whole decoded sequence at once, its intermediates and logits.
murmex_status teacher_forced_dump(Session & s, const Model & m, const std::vector<int32_t> & prompt,
                                  const std::vector<int32_t> & generated, int32_t n) {
    const HParams & hp = m.hparams;
    std::vector<int32_t> seq = prompt;
    seq.insert(seq.end(), generated.begin(), generated.end());
    // Matches the sequence to the n audio rows. A decode that reached the clip end is one token
    // too long (p = 4 and n = 6 give 4 + 3 = 7, cut to 6); one that ended early is filled with
    // filler_id.
    seq.resize(static_cast<size_t>(n), filler_id);
    if (const murmex_status st = context(s, tail_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    const DecoderGraph g = build_prefill_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, n, s.dec_flash, true);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            alloc_graph(s, g.graph, "voxtral_realtime run: tail-forward graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const std::vector<int32_t> positions = iota(0, n);
    const std::vector<ggml_fp16_t> mask = causal_mask(n);
    ggml_backend_tensor_set(g.input_ids, seq.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data(), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    if (const murmex_status st =
            compute_graph(s, g.graph, "voxtral_realtime run: teacher-forced dump compute failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    dump_tensor("dec.token_emb", g.token_emb, "dec");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec");
    for (ggml_tensor * b : g.block_outs) {
        dump_tensor(ggml_get_name(b), b, "dec");
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "dec");
    const size_t v = static_cast<size_t>(hp.vocab_size);
    std::vector<float> row(v);
    const int32_t p = static_cast<int32_t>(prompt.size());
    const int64_t shape[1] = {hp.vocab_size};
    // Row p - 1 scores the token right after the prompt, the same place prefill reads. Row p + 7
    // lies eight positions later and is left out when the clip is too short for it.
    ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(p - 1) * v * sizeof(float), v * sizeof(float));
    dump_host_f32("dec.logits_raw", row.data(), v, shape, 1, "dec");
    if (p + 7 < n) {
        ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(p + 7) * v * sizeof(float),
                                v * sizeof(float));
        dump_host_f32("dec.logits_raw.gen8", row.data(), v, shape, 1, "dec");
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Copies the clip into a zeroed buffer behind left_pad_tokens tokens of silence; the zeros after
// it form the tail. If a token were 100 samples and the pad 2 tokens, the clip would start at
// sample 200.
murmex_status offline_features(Session & s, const Model & m, const float * samples, int64_t n, int32_t delay,
                               int32_t & frames) {
    const HParams & hp = m.hparams;
    const int64_t e = samples_per_token(hp);
    const int64_t total = padded_samples(hp, n, delay);
    if (total < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> padded(static_cast<size_t>(total), 0.0f);
    std::copy_n(samples, n, padded.begin() + left_pad_tokens * e);
    int32_t bins = 0;
    const murmex_status st = m.frontend->compute(padded.data(), static_cast<uint64_t>(total), s.mel, &bins,
                                                 &frames, s.n_threads, 0);
    if (st != MURMEX_STATUS_OK) {
        return log_fail(st, "voxtral_realtime run: mel compute failed (%s)", murmex_status_string(st));
    }
    // encode indexes s.mel by hp.num_mel_bins, so another bin count would mix up values or read
    // past the end.
    if (bins != hp.num_mel_bins) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "voxtral_realtime run: mel bins %d != %d", bins,
                        hp.num_mel_bins);
    }
    return MURMEX_STATUS_OK;
}

murmex_status run_offline(Session & s, const Model & m, const float * samples, int64_t n_samples, int32_t delay,
                          bool dump, int32_t k, std::string & text) {
    if (!m.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
    }
    const HParams & hp = m.hparams;
    const int64_t start = ggml_time_us();
    int32_t frames = 0;
    if (const murmex_status st = offline_features(s, m, samples, n_samples, delay, frames);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    s.mel_us = ggml_time_us() - start;
    if (dump) {
        const int64_t shape[2] = {hp.num_mel_bins, frames};
        dump_host_f32("enc.mel.in", s.mel.data(), s.mel.size(), shape, 2, "frontend.mel");
    }
    if (const murmex_status st = ensure_scheduler(s, m); st != MURMEX_STATUS_OK) {
        return st;
    }
    int32_t n = 0;
    if (const murmex_status st = encode(s, m, frames, dump, n); st != MURMEX_STATUS_OK) {
        return st;
    }
    s.encode_us = ggml_time_us() - start - s.mel_us;
    if (const murmex_status st = apply_ada_time_scale(s, m, delay); st != MURMEX_STATUS_OK) {
        return st;
    }
    const std::vector<int32_t> prompt = offline_prompt(m, delay);
    const int32_t p = static_cast<int32_t>(prompt.size());
    // Decoding starts at audio row p, so at least one row must remain after the prompt; prefill
    // also relies on having p rows.
    if (p >= n) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)",
                        p, n);
    }
    // The token after the last audio row would take index n, which makes n + 1 positions. With a
    // maximum of 100, a clip of 99 audio tokens passes and one of 100 is refused, before any cache
    // is allocated for it.
    if (n >= hp.max_position_embeddings) {
        return log_fail(MURMEX_STATUS_INPUT_TOO_LONG,
                        "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). "
                        "See murmex_capabilities.max_audio_ms.",
                        n + 1, hp.max_position_embeddings);
    }
    if (const murmex_status st = prepare_cache(s, m, n + k + 1); st != MURMEX_STATUS_OK) {
        return st;
    }
    const int64_t decode_start = ggml_time_us();
    int32_t t0 = 0;
    if (const murmex_status st = prefill(s, m, prompt, t0, nullptr); st != MURMEX_STATUS_OK) {
        return st;
    }
    s.prefill_us = ggml_time_us() - decode_start;
    std::vector<int32_t> generated{t0};
    if (const murmex_status st = context(s, decode_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const murmex_status ds = k == 0 ? decode_by_step(s, m, p, n, t0, generated)
                                    : decode_speculative(s, m, prompt, n, k, t0, generated);
    if (ds != MURMEX_STATUS_OK) {
        return ds;
    }
    // Counted from before the prefill, so decode_us already contains prefill_us; the dump pass
    // below is not included.
    s.decode_us = ggml_time_us() - decode_start;
    if (dump) {
        if (const murmex_status st = teacher_forced_dump(s, m, prompt, generated, n); st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    text = tokens_to_text(m, generated);
    s.raw_text = m.vocab.decode(generated.data(), static_cast<int32_t>(generated.size()));
    s.run_tokens = std::move(generated);
    return MURMEX_STATUS_OK;
}

// Writes the text and segment only after run_offline has succeeded. The segment is appended
// without clearing s.segments, so old results have to be cleared by the caller, as
// run_batch_serial does.
murmex_status run(murmex_session * base, const float * samples, int n_samples, const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<Session *>(base);
    const auto & m = *static_cast<const Model *>(s.model);
    if (m.backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (aborted(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    std::string text;
    if (const murmex_status st = run_offline(s, m, samples, n_samples, offline_delay, dump_enabled(),
                                             spec_drafts(&params), text);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    s.text = text;
    s.returned_timestamp_kind = 0;
    s.has_result = 1;
    SegmentResult segment;
    segment.text = std::move(text);
    segment.t0_ms = 0;
    // Widened before multiplying, since an int would overflow beyond 2147483 samples. 40000
    // samples at 16000 Hz give 2500 ms, and max avoids a division by zero.
    segment.t1_ms = int64_t{n_samples} * 1000 / std::max(m.hparams.sample_rate, 1);
    s.segments.push_back(std::move(segment));
    return MURMEX_STATUS_OK;
}

} // namespace murmex::voxtral_realtime
