// The batch run: on GPU devices every utterance of up to one window is encoded on its own and decoded
// together with the others by one batched step graph; everything the batched road cannot finish as the
// single run would goes through the single run.
#include "arch/whisper/decode.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/run_setup.h"
#include "arch/whisper/segments.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "text/prompting.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

namespace murmex::whisper {
namespace {

constexpr size_t BatchMiB = 1024 * 1024;
// Width in positions of the first step graph; a short decode then attends over 64 entries and not
// over the whole cache.
constexpr int32_t first_tier = 64;

// State of one input through the batch run. Its index is also its row in the batched caches, masks
// and logits. The flags route it: an invalid input gets its error at once, a batched one is
// decoded with the others, and needs_serial sends it to the single run at the end.
struct Utterance {
    bool invalid = false;
    bool is_short = false;
    bool needs_serial = false;
    bool batched = false;
    // Set once an attempt is accepted or the utterance is judged silent. It then sits out the
    // remaining temperatures, while its row still takes part in the graph.
    bool finished = false;
    std::vector<float> mel;
    std::vector<float> encoder; // [t_enc × d]
    int32_t t_enc = 0;
    int32_t language_token = -1;
    std::string language;
    std::vector<int32_t> prompt;
    std::vector<int32_t> tokens;
    std::vector<int32_t> text_tokens;
    bool ended_by_eot = false;
    // Worked out anew at the start of each round as batched and not finished.
    bool taking_part = false;
    double logprob_sum = 0.0;
    int32_t picks = 0;
    float no_speech = 0.0f;
    bool skipped = false;
    // The tokens that stand, copied by judge after each round. They are separate because the next
    // round clears `tokens` for all rows, including those already finished.
    std::vector<int32_t> kept_tokens;
    std::vector<int32_t> kept_text;
    // One generator per utterance, so the tokens sampled for one do not depend on how many draws
    // the others made.
    std::mt19937 generator;
    std::optional<UtteranceResult> result;
};

// Gives 64 when the cap allows it, otherwise the largest power of two within the cap: 50 gives 32,
// and 1 gives 1.
int32_t starting_tier(int32_t cap) {
    if (cap >= first_tier) {
        return first_tier;
    }
    int32_t tier = 1;
    while (tier * 2 <= cap) {
        tier *= 2;
    }
    return tier;
}

// The context prefix every batched prompt starts with; false when the batched road cannot build it.
bool context_prefix(const WhisperModel & model, const murmex_run_params & params,
                    const murmex_whisper_run_ext & ext, std::vector<int32_t> & out) {
    out.clear();
    const int32_t P = start_of_previous_id(model);
    const int32_t C = model.hparams.max_target_positions;
    const int limit = ext.max_prev_context_tokens >= 1 ? ext.max_prev_context_tokens : C / 2 - 1;
    std::vector<int32_t> tokens;
    const bool ext_prompt = (ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0) ||
                            (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0');
    // Generic prompting in the run parameters takes precedence over the prompt in the extension. A
    // failure on either way returns false, and the caller then runs all inputs singly, so the
    // error is reported from there.
    if (has_generic_prompting(params)) {
        if (P < 0 || build_vocabulary_prompt(model, params, limit, end_of_text_id(model), tokens) !=
                         MURMEX_STATUS_OK) {
            return false;
        }
    } else if (ext_prompt) {
        if (P < 0 || initial_tokens(model, ext, P, tokens) != MURMEX_STATUS_OK) {
            return false;
        }
        // Only the newest tokens within the limit stay: 300 tokens with a limit of 223 lose their
        // first 77.
        const size_t keep = std::min(tokens.size(), static_cast<size_t>(std::max(limit, 0)));
        tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(keep));
    }
    // The start-of-previous token goes in only ahead of real context. An empty prefix is a valid
    // outcome and still returns true.
    if (!tokens.empty()) {
        out.push_back(P);
        out.insert(out.end(), tokens.begin(), tokens.end());
    }
    return true;
}

// Clears the session first so that results and times of the utterance before do not mix in. A run
// that failed but left a result, as an abort may, is returned with its partial output; otherwise
// only the status is filled in.
UtteranceResult run_one_serially(WhisperSession & session, const float * samples, int count,
                                 const murmex_run_params & params) {
    session.clear_results();
    session.truncated = 0;
    session.mel_us = session.encode_us = session.decode_us = 0;
    const murmex_status status = run(&session, samples, count, params);
    if (status == MURMEX_STATUS_OK || session.has_result != 0) {
        return session.snapshot_result(status);
    }
    UtteranceResult empty;
    empty.status = status;
    return empty;
}

// The batched caches, cross keys and values, step graph and masks of one call.
struct BatchedDecoder {
    BatchedDecoder(WhisperSession & s, const WhisperModel & m) : session(s), model(m) {}

    WhisperSession & session;
    const WhisperModel & model;
    // The row count is that of all inputs, not only the batched ones, so that row i and utterance
    // i stay the same.
    int32_t n = 0;
    int32_t t_enc_max = 0;
    // cap is the number of positions the caches are allocated for; tier is how many of them the
    // current graph and self_mask cover. Tier stays at or below cap.
    int32_t cap = 0;
    int32_t tier = 0;
    StepGraph graph;
    std::vector<ggml_fp16_t> self_mask;  // n rows × tier
    std::vector<ggml_fp16_t> cross_mask; // n rows × t_enc_max
    std::vector<float> logits;           // n × V

    // Has to come before fill_cross and build_graph, which both build their graphs on these
    // caches.
    murmex_status prepare_caches() {
        KvCache & kv = session.kv;
        // A cache of the same shape from an earlier call is zeroed and reused. Its cross part is
        // marked invalid until fill_cross has computed it for the new utterances.
        if (kv.ctx != nullptr && kv.batch == n && kv.n_cross == t_enc_max && kv.n_ctx == cap) {
            ggml_backend_buffer_clear(kv.buffer, 0);
            kv.n_past = kv.n_past_copy = 0;
            kv.cross_valid = false;
            return MURMEX_STATUS_OK;
        }
        const HParams & hp = model.hparams;
        if (!kv_cache_init_batched(kv, model.primary_backend, cap, t_enc_max, hp.dec_d_model, hp.dec_n_layers,
                                   n, choose_kv_type(model, session.kv_type))) {
            log(MURMEX_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        return MURMEX_STATUS_OK;
    }

    // Computes the cross keys and values of all rows in one graph and builds the mask that hides
    // the padding. The encoder outputs of the batched utterances must have been read to host
    // memory before.
    murmex_status fill_cross(const std::vector<Utterance> & u) {
        if (!ensure_compute_ctx(session, 16 * BatchMiB)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        const CrossKvGraph g = build_cross_kv_graph_batched(session.compute_ctx, model.weights, model.hparams,
                                                            session.kv, t_enc_max, n);
        if (g.graph == nullptr) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        // Each row gets a block sized for the longest encoder output. A shorter output is followed
        // by zeros, and a row that is not batched is all zeros.
        const size_t block = static_cast<size_t>(t_enc_max) * static_cast<size_t>(model.hparams.dec_d_model);
        std::vector<float> stacked(block * u.size(), 0.0f);
        for (size_t i = 0; i < u.size(); ++i) {
            if (u[i].batched) {
                std::copy_n(u[i].encoder.begin(), std::min(block, u[i].encoder.size()),
                            stacked.begin() + static_cast<std::ptrdiff_t>(i * block));
            }
        }
        ggml_backend_tensor_set(g.encoder_out, stacked.data(), 0, stacked.size() * sizeof(float));
        if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        session.kv.cross_valid = true;
        cross_mask.assign(static_cast<size_t>(n) * static_cast<size_t>(t_enc_max),
                          ggml_fp32_to_fp16(-INFINITY));
        // Only the real encoder frames are opened. A row that is not batched keeps one visible
        // frame, because a softmax over nothing but minus infinity would give NaN.
        for (size_t i = 0; i < u.size(); ++i) {
            const int32_t visible = u[i].batched ? std::min(u[i].t_enc, t_enc_max) : 1;
            std::fill_n(cross_mask.begin() + static_cast<std::ptrdiff_t>(i) * t_enc_max, visible,
                        ggml_fp32_to_fp16(0.0f));
        }
        return MURMEX_STATUS_OK;
    }

    // Builds and allocates the step graph for the current tier. It is called once before the first
    // round and again on each growth, and needs cross_mask to be filled already.
    murmex_status build_graph() {
        if (!ensure_compute_ctx(session, 32 * BatchMiB)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        // Each new graph has new input tensors, so nothing uploaded to the previous one carries
        // over.
        graph = build_step_graph_batched(session.compute_ctx, model.weights, model.hparams, session.kv, tier,
                                         t_enc_max, n, 1);
        if (graph.graph == nullptr || graph.logits == nullptr) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, graph.graph)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(graph.cross_mask, cross_mask.data(), 0,
                                cross_mask.size() * sizeof(ggml_fp16_t));
        return MURMEX_STATUS_OK;
    }

    // Doubles the tier (never beyond the cap) until it holds position p: the filled entries are kept.
    murmex_status grow_to(int32_t p) {
        // The caches already span the cap, so growing touches only the graph and the mask. With
        // tier 64 and cap 448, position 64 leads to 128 and position 300 goes through 128 and 256
        // to 448. Callers keep p below the cap, since the loop stops there.
        if (p < tier) {
            return MURMEX_STATUS_OK;
        }
        int32_t wider = tier;
        while (p >= wider && wider < cap) {
            wider = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(wider) * 2, cap));
        }
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * static_cast<size_t>(wider),
                                      ggml_fp32_to_fp16(-INFINITY));
        // The rows lie one behind the other, so a wider tier shifts their starts: going from 64 to
        // 128, row 1 moves from offset 64 to 128. The added positions stay hidden.
        for (int32_t i = 0; i < n; ++i) {
            std::copy_n(self_mask.begin() + static_cast<std::ptrdiff_t>(i) * tier, tier,
                        mask.begin() + static_cast<std::ptrdiff_t>(i) * wider);
        }
        self_mask = std::move(mask);
        tier = wider;
        return build_graph();
    }

    // Hides all self positions. This is how a new round forgets the one before: old cache entries
    // remain but are masked until the step that overwrites them opens their position. The tier
    // keeps the width it has grown to, since the mask must match the graph.
    void reset_mask() {
        self_mask.assign(static_cast<size_t>(n) * static_cast<size_t>(tier), ggml_fp32_to_fp16(-INFINITY));
    }

    // One batched step at position p with one token per utterance; the n logits rows in `logits`.
    murmex_status step(const std::vector<int32_t> & tokens, int32_t p) {
        if (const murmex_status status = grow_to(p); status != MURMEX_STATUS_OK) {
            return status;
        }
        // All rows advance in lockstep, so they share both the position embedding index and the
        // cache row to write.
        std::vector<int32_t> positions(static_cast<size_t>(n), p);
        std::vector<int64_t> rows(static_cast<size_t>(n), p);
        // Position p is opened in idle rows as well, which gives each row at least one visible
        // entry to attend to.
        for (int32_t i = 0; i < n; ++i) {
            self_mask[static_cast<size_t>(i) * static_cast<size_t>(tier) + static_cast<size_t>(p)] =
                ggml_fp32_to_fp16(0.0f);
        }
        ggml_backend_tensor_set(graph.token_id, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(graph.pos_id, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(graph.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(graph.mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
        // The allocator may reuse an input's memory once the graph has read it: every input goes up again.
        ggml_backend_tensor_set(graph.cross_mask, cross_mask.data(), 0,
                                cross_mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(session.sched, graph.graph) != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "whisper run_batch: step graph compute failed at position %d", p);
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        logits.resize(static_cast<size_t>(ggml_nelements(graph.logits)));
        ggml_backend_tensor_get(graph.logits, logits.data(), 0, logits.size() * sizeof(float));
        return MURMEX_STATUS_OK;
    }

    // Returns a copy, so changes made while picking a token do not reach `logits`. With a
    // vocabulary of 51865, row 2 covers indices 103730 up to 155595, the last one excluded.
    std::vector<float> row(int32_t i) const {
        const auto V = static_cast<size_t>(model.hparams.vocab_size);
        return {logits.begin() + static_cast<std::ptrdiff_t>(i * V),
                logits.begin() + static_cast<std::ptrdiff_t>((i + 1) * V)};
    }
};

// The end token only sets the flag and is not stored. Timestamps go into `tokens` alone, plain
// text into both lists.
void collect(Utterance & u, int32_t token, const TokenIds & ids) {
    if (token == ids.eot) {
        u.ended_by_eot = true;
        return;
    }
    u.tokens.push_back(token);
    if (is_text_token(token, ids)) {
        u.text_tokens.push_back(token);
    }
}

// One round at one temperature over every utterance still taking part.
murmex_status round_at(BatchedDecoder & dec, std::vector<Utterance> & u, AttemptInput in, int32_t start_index,
                       bool first_round, WhisperSession & session) {
    const int32_t n = dec.n;
    const TokenIds & ids = in.ids;
    // The caches are not cleared between rounds. Masking all positions is enough, since each is
    // rewritten before it is shown again.
    dec.reset_mask();
    for (Utterance & one : u) {
        one.tokens.clear();
        one.text_tokens.clear();
        one.ended_by_eot = false;
        one.logprob_sum = 0.0;
        one.picks = 0;
        one.taking_part = one.batched && !one.finished;
    }
    // All batched prompts have the same length, because they differ only in the value of the
    // language token. One of them therefore gives X for all.
    const auto X = static_cast<int32_t>(
        std::find_if(u.begin(), u.end(), [](const Utterance & a) { return a.batched; })->prompt.size());
    std::vector<int32_t> tokens(static_cast<size_t>(n));
    for (int32_t p = 0; p < X; ++p) {
        for (int32_t i = 0; i < n; ++i) {
            // Idle rows have to be fed some token to keep the batch shape; they get the end token
            // and their logits are not looked at.
            tokens[static_cast<size_t>(i)] = u[static_cast<size_t>(i)].taking_part
                                                 ? u[static_cast<size_t>(i)].prompt[static_cast<size_t>(p)]
                                                 : ids.eot;
        }
        if (const murmex_status status = dec.step(tokens, p); status != MURMEX_STATUS_OK) {
            return status;
        }
        // The logits right after the decoder start token hold the no-speech probability. It is
        // read in the first round only and kept for later temperatures; if the id fails the range
        // test, no_speech stays 0.
        if (first_round && p == start_index && ids.no_timestamps >= 1 && ids.no_timestamps <= ids.vocab) {
            for (int32_t i = 0; i < n; ++i) {
                if (u[static_cast<size_t>(i)].taking_part) {
                    u[static_cast<size_t>(i)].no_speech =
                        no_speech_probability(dec.row(i), ids.no_timestamps);
                }
            }
        }
    }
    // Picks one token for each row still going, from the logits of the step just computed. The
    // log-probability of an end token counts in the sum and in picks too, although the token is
    // not stored.
    const auto pick_all = [&](bool first) {
        for (int32_t i = 0; i < n; ++i) {
            Utterance & one = u[static_cast<size_t>(i)];
            if (!one.taking_part || one.ended_by_eot) {
                continue;
            }
            std::vector<float> row = dec.row(i);
            const Pick pick = pick_token(session, in, one.tokens, first, row, one.generator);
            one.logprob_sum += pick.logprob;
            ++one.picks;
            collect(one, pick.token, ids);
        }
    };
    // The first pick uses the logits of the last prompt position, so no extra step is needed
    // before it.
    pick_all(true);
    // One pick is already made, hence the minus one: a row gets at most max_attempt_steps picks.
    // The token picked last is fed at position p, which starts at X.
    for (int32_t p = X, steps = 0; steps < max_attempt_steps - 1; ++p, ++steps) {
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        // Also stops when the cache is full; the tokens picked until then stand.
        if (std::none_of(u.begin(), u.end(),
                         [](const Utterance & a) { return a.taking_part && !a.ended_by_eot; }) ||
            p >= dec.cap) {
            break;
        }
        for (int32_t i = 0; i < n; ++i) {
            const Utterance & one = u[static_cast<size_t>(i)];
            // back() has something to return, because a row that has not met the end token stored
            // its latest pick.
            tokens[static_cast<size_t>(i)] =
                one.taking_part && !one.ended_by_eot ? one.tokens.back() : ids.eot;
        }
        if (const murmex_status status = dec.step(tokens, p); status != MURMEX_STATUS_OK) {
            return status;
        }
        pick_all(false);
    }
    return MURMEX_STATUS_OK;
}

// Applies the single run's thresholds after a round. A silent row is finished with nothing kept
// and a good one with its tokens; the others stay open for the next temperature. As the kept
// tokens are replaced each time, a row that passes at no temperature ends with those of the last
// round.
void judge(std::vector<Utterance> & u, const murmex_whisper_run_ext & ext, const TokenIds & ids) {
    for (Utterance & one : u) {
        if (!one.taking_part) {
            continue;
        }
        std::vector<int32_t> measured = one.tokens;
        if (one.ended_by_eot) {
            measured.push_back(ids.eot);
        }
        const float ratio = compression_ratio(measured, ids.vocab);
        const double avg = one.picks > 0 ? one.logprob_sum / one.picks : -INFINITY;
        one.kept_tokens = one.tokens;
        one.kept_text = one.text_tokens;
        if (one.no_speech > ext.no_speech_thold && avg < ext.logprob_thold) {
            one.finished = true;
            one.skipped = true;
            one.kept_tokens.clear();
            one.kept_text.clear();
        } else if (ratio <= ext.compression_ratio_thold && avg >= ext.logprob_thold) {
            one.finished = true;
        }
    }
}

// The result of a batched utterance, or none when its last timestamp asks for another window.
std::optional<UtteranceResult> batched_result(const WhisperModel & model, const Utterance & u, bool want_ts,
                                              const TokenIds & ids) {
    const int32_t F = window_frames(model.hparams);
    const WindowSplit split = build_segments(model.vocab, u.kept_tokens, 0, F, want_ts, ids);
    // The audio was padded to one window of F frames, so an advance inside it means the single run
    // would open a second window there. With F 3000, an advance of 2200 gives no result here and
    // sends the utterance to the single run, while 0 or 3000 completes it.
    if (split.advance > 0 && split.advance < F) {
        return std::nullopt;
    }
    UtteranceResult r;
    r.text = trim_ascii_whitespace(
        model.vocab.decode(u.kept_text.data(), static_cast<int32_t>(u.kept_text.size())));
    r.raw_text = raw_text_with_timestamps(model.vocab, u.kept_tokens, ids);
    if (want_ts) {
        r.segments = split.segments;
        r.returned_timestamp_kind = 2;
    } else {
        // Without timestamps the whole trimmed text becomes a single segment.
        SegmentResult s;
        s.text = r.text;
        r.segments.push_back(std::move(s));
    }
    r.language = u.language;
    r.has_result = 1;
    // A decode cut off by its step limit stands, as in the single run.
    r.status = MURMEX_STATUS_OK;
    return r;
}

} // namespace

murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    return run_batch_serially(*session, samples, n_samples, n,
                              [&](const float * s, int count) { return run(session, s, count, params); });
}

// Sorts the inputs, computes features in parallel, encodes one by one, decodes the short ones
// together and runs the rest singly. Errors in the shared steps end the whole call, while a
// failure of one utterance's features or encoding only moves it to the single run.
murmex_status run_batch(murmex_session * base, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<WhisperSession *>(base);
    const auto & model = *static_cast<const WhisperModel *>(session.model);
    if (model.selection.backends.empty() || !model.frontend_ready || !model.frontend.has_value()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    murmex_whisper_run_ext ext;
    if (const murmex_status status = read_run_ext(params, ext); status != MURMEX_STATUS_OK) {
        return status;
    }
    dump_init();
    const bool want_ts = params.timestamps == 1 || params.timestamps == 2;
    const auto serial = [&] { return run_batch_serial(base, samples, n_samples, n, params); };
    // Besides the cases with no use for batching, option combinations that the single run rejects
    // go this way too, so that their error comes from one place.
    if (n == 1 || !session.decoder_flash || !takes_gpu_roads(model.selection) || dump_enabled() ||
        params.timestamps == 3 || (ext.prompt_condition == 1 && ext.condition_on_prev_tokens == 0)) {
        return serial();
    }
    RunSetup setup;
    std::vector<int32_t> context;
    // Failures are not returned here: the single run meets the same problem and reports it.
    if (choose_task_and_language(model, params, false, setup) != MURMEX_STATUS_OK ||
        !context_prefix(model, params, ext, context)) {
        return serial();
    }
    const HParams & hp = model.hparams;
    const int32_t S = window_samples(hp);
    const int32_t F = window_frames(hp);
    const TokenIds ids = token_ids_of(model);
    const std::vector<float> temps = temperature_list(ext);
    AttemptInput in;
    in.want_ts = want_ts;
    in.ids = ids;
    in.max_initial_index = max_initial_index(ext, hp.vocab_size);

    std::vector<Utterance> u(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Utterance & one = u[static_cast<size_t>(i)];
        // An input has just one of the three states. Exactly S samples still count as short, in
        // line with the window test in compute_log_mel.
        one.invalid = samples[i] == nullptr || n_samples[i] < 1;
        one.needs_serial = !one.invalid && n_samples[i] > S;
        one.is_short = !one.invalid && !one.needs_serial;
        if (one.invalid) {
            one.result = UtteranceResult{};
            one.result->status = MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    const int workers = session.n_threads > 0 ? session.n_threads : resolve_thread_count(8);
    int64_t start = ggml_time_us();
    // Each worker touches only its own utterance, so no lock is needed. The features use one
    // thread per input because the inputs themselves already run side by side.
    parallel_for(n, workers, [&](int i) {
        Utterance & one = u[static_cast<size_t>(i)];
        int32_t frames = 0;
        if (one.is_short &&
            compute_log_mel(model, samples[i], n_samples[i], 1, one.mel, frames) != MURMEX_STATUS_OK) {
            one.is_short = false;
            one.needs_serial = true;
        }
        return true;
    });
    // Elapsed time of the whole parallel pass, not the sum over the workers.
    const int64_t mel_us = ggml_time_us() - start;

    int64_t encode_us = 0;
    int32_t t_enc_max = 0;
    for (Utterance & one : u) {
        if (!one.is_short) {
            continue;
        }
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        start = ggml_time_us();
        // Short audio has exactly F frames, so its features go in without a window copy. If
        // encoding fails, the single run tries this input again.
        if (run_encoder(session, one.mel, F, false) != MURMEX_STATUS_OK || session.enc_len < 1) {
            one.needs_serial = true;
            continue;
        }
        // The encoder output and its length belong to the session and are taken over before the
        // next utterance is encoded there.
        read_encoder_output(session, one.encoder);
        one.t_enc = session.enc_len;
        encode_us += ggml_time_us() - start;
        t_enc_max = std::max(t_enc_max, one.t_enc);
        one.batched = true;
    }
    for (Utterance & one : u) {
        if (!one.batched) {
            continue;
        }
        // A language given by the caller applies to all utterances; otherwise each one is detected
        // from its own encoder output, so a batch may mix languages.
        one.language_token = setup.language_token;
        if (setup.multilingual && setup.language_token < 0 && !model.language_token_ids.empty()) {
            if (const murmex_status status =
                    detect_language(session, one.encoder, one.t_enc, one.language_token);
                status != MURMEX_STATUS_OK) {
                return status;
            }
            one.language = language_name_of(model, one.language_token);
        }
        // Without a language token the prompt would be one token short of the others, so the
        // utterance leaves the batch.
        if (setup.multilingual && one.language_token < 0) {
            one.batched = false;
            one.needs_serial = true;
            continue;
        }
        // Same token order as in the single run: context, decoder start, language, task, then the
        // no-timestamps token. Each utterance still in the batch gets the same number of tokens.
        one.prompt = context;
        one.prompt.push_back(hp.decoder_start_token_id);
        if (setup.multilingual) {
            one.prompt.push_back(one.language_token);
            one.prompt.push_back(setup.task_token);
        }
        if (!want_ts) {
            one.prompt.push_back(ids.no_timestamps);
        }
    }
    // Counted after the language pass, since that may take utterances out of the batch.
    const int32_t batched = static_cast<int32_t>(
        std::count_if(u.begin(), u.end(), [](const Utterance & a) { return a.batched; }));
    int32_t X = 0;
    BatchedDecoder dec(session, model);
    int64_t decode_us = 0;
    if (batched > 0 && t_enc_max > 0) {
        start = ggml_time_us();
        X = static_cast<int32_t>(
            std::find_if(u.begin(), u.end(), [](const Utterance & a) { return a.batched; })->prompt.size());
        // These four sizes must be set before the decoder is used. The cap covers the prompt plus
        // the longest attempt, within the limit given by the model's positions.
        dec.n = n;
        dec.t_enc_max = t_enc_max;
        dec.cap = step_capacity(static_cast<int64_t>(X) + max_attempt_steps, hp.max_target_positions);
        dec.tier = starting_tier(dec.cap);
        if (X >= dec.cap) {
            // No position would be left for a token: the single run reports the prompt as too long.
            for (Utterance & one : u) {
                one.needs_serial = one.needs_serial || one.batched;
                one.batched = false;
            }
        } else {
            murmex_status status = MURMEX_STATUS_OK;
            if ((status = dec.prepare_caches()) != MURMEX_STATUS_OK ||
                (status = dec.fill_cross(u)) != MURMEX_STATUS_OK) {
                return status;
            }
            // The mask needs the tier set above, and the graph needs the caches and the filled
            // cross mask.
            dec.reset_mask();
            if ((status = dec.build_graph()) != MURMEX_STATUS_OK) {
                return status;
            }
            const uint32_t seed = ext.seed != 0 ? ext.seed : default_seed;
            for (int i = 0; i < n; ++i) {
                // Neighbouring utterances get different random sequences: seed 5 gives 5, 6 and 7.
                // The first one starts from the same seed as a single run.
                u[static_cast<size_t>(i)].generator.seed(seed + static_cast<uint32_t>(i));
            }
            // The decoder start token sits right behind the context, so its index is the context
            // length in all rows.
            const auto start_index = static_cast<int32_t>(context.size());
            // Stops early once all batched utterances are finished. The list of temperatures is
            // shared, but only rows that failed the thresholds are decoded again.
            for (size_t ti = 0; ti < temps.size(); ++ti) {
                if (std::none_of(u.begin(), u.end(),
                                 [](const Utterance & a) { return a.batched && !a.finished; })) {
                    break;
                }
                in.temperature = temps[ti];
                if ((status = round_at(dec, u, in, start_index, ti == 0, session)) != MURMEX_STATUS_OK) {
                    return status;
                }
                judge(u, ext, ids);
            }
            // Time spent on the batch is split evenly: 900 us of decoding over four utterances is
            // reported as 225 us each, not as what each one took.
            const int32_t share = std::max(batched, 1);
            decode_us = ggml_time_us() - start;
            for (Utterance & one : u) {
                if (!one.batched) {
                    continue;
                }
                one.result = batched_result(model, one, want_ts, ids);
                // needs_serial together with an empty result is what the serial pass below looks
                // for.
                if (!one.result) {
                    one.needs_serial = true;
                    continue;
                }
                one.result->mel_us = mel_us / share;
                one.result->encode_us = encode_us / share;
                one.result->decode_us = decode_us / share;
            }
        }
    }
    // The single runs come last because they share session.kv: ensure_caches frees the batched
    // cache as soon as a single window needs its own.
    int32_t serial_count = 0;
    for (int i = 0; i < n; ++i) {
        Utterance & one = u[static_cast<size_t>(i)];
        if (!one.needs_serial || one.result) {
            continue;
        }
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        ++serial_count;
        one.result = run_one_serially(session, samples[i], n_samples[i], params);
    }
    // With no batched decode the cap is still 0, and the printed kv_window is then 1.
    if (env_flag("MURMEX_PERF_DEBUG")) {
        log(MURMEX_LOG_DEBUG,
            "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap "
            "%d) "
            "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
            n, batched, serial_count, static_cast<int>(temps.size()), want_ts ? 1 : 0, t_enc_max,
            starting_tier(dec.cap), dec.cap, X, static_cast<double>(mel_us) / 1000.0,
            static_cast<double>(encode_us) / 1000.0, batched, static_cast<double>(decode_us) / 1000.0);
    }
    // By now each utterance has a result: the error for an invalid one, the batched result, or
    // that of the single run. They are appended in input order, whichever way they were produced.
    for (Utterance & one : u) {
        session.batch_results.push_back(std::move(*one.result));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
