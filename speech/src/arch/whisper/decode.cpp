/*
 * Runs a speech window through the encoder and decoder graphs and picks the output tokens on the
 * host. run_encoder leaves its result in session.enc_out, fill_cross_kv projects that into
 * session.kv, and decode_attempt then runs the prompt and feeds back one picked token at a time.
 * The graphs share the session's compute context and scheduler, so a result has to be read or
 * copied out before the next graph is set up. run_encoder creates the scheduler if needed, and the
 * other passes rely on it being there. The self-attention cache fills by position, with n_past
 * counting the filled slots.
 */
#include "arch/whisper/decode.h"

#include "arch/whisper/perf.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/step_threads.h"
#include "core/threads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::whisper {
namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr size_t scheduler_graph_size = 16384;
// Counted from one: the logits dumped are those of the step that feeds the 20th picked token.
constexpr int dumped_step = 20;
// Added to an attention score before the softmax, this leaves a hidden key a weight of practically
// zero while the mask itself stays finite.
constexpr float mask_off = -1e9f;

// The cast is unchecked, so session.model has to point to a WhisperModel.
const WhisperModel & model_of(const WhisperSession & session) {
    return *static_cast<const WhisperModel *>(session.model);
}

// Rows of n queries: 0 where the key is visible (column <= n_past + row), -1e9 elsewhere.
void fill_self_mask(ggml_tensor * mask, int n_past, int n) {
    if (mask == nullptr) {
        return;
    }
    const int64_t width = mask->ne[0];
    std::vector<float> m(static_cast<size_t>(width * n));
    for (int i = 0; i < n; ++i) {
        for (int64_t j = 0; j < width; ++j) {
            // With n_past = 5 and a single query, columns 0 to 5 are open: five cached keys and
            // the query's own.
            m[static_cast<size_t>(i * width + j)] = j <= n_past + i ? 0.0f : mask_off;
        }
    }
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
}

// Hides the encoder positions from t_enc on, in each row alike. With a width of 8 and t_enc = 6,
// columns 6 and 7 get mask_off. The row count comes from the tensor, so the caller need not know
// how many queries the graph has.
void fill_cross_mask(ggml_tensor * mask, int t_enc) {
    if (mask == nullptr) {
        return;
    }
    const int64_t width = mask->ne[0];
    const int64_t rows = ggml_nelements(mask) / width;
    std::vector<float> m(static_cast<size_t>(width * rows));
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < width; ++j) {
            m[static_cast<size_t>(i * width + j)] = j < t_enc ? 0.0f : mask_off;
        }
    }
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
}

// Copies one position's scores to the host. The byte offset assumes 32-bit floats packed without
// gaps, V to a row: row 3 starts at element 3 * V.
void read_row(const ggml_tensor * logits, int64_t row, std::vector<float> & out) {
    const int64_t V = logits->ne[0];
    out.resize(static_cast<size_t>(V));
    ggml_backend_tensor_get(logits, out.data(), static_cast<size_t>(row * V) * sizeof(float),
                            static_cast<size_t>(V) * sizeof(float));
}

void dump_encoder(const EncoderGraph & g) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        char name[64];
        char label[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(label, sizeof label, "encoder.block%zu.out", i);
        dump_tensor(name, g.block_outs[i], label);
    }
    dump_tensor("enc.final", g.out, "encoder.final");
}

// Tensors the graph did not provide are skipped, so the set of dumps can vary with how the graph
// was built. It has to run after the compute and before the scheduler is reset for another graph.
void dump_prompt_pass(const DecoderGraph & g) {
    const auto one = [](const char * name, const ggml_tensor * t, const char * label) {
        if (t != nullptr) {
            dump_tensor(name, t, label);
        }
    };
    one("dec.token_emb", g.token_emb, "decoder.embedding");
    one("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    one("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        char name[64];
        char label[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(label, sizeof label, "decoder.block%zu.out", i);
        one(name, g.block_outs[i], label);
    }
    one("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    one("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    one("dec.logits", g.logits, "decoder.logits");
}

// The prompt pass over all n prompt tokens, with nothing filled before them.
murmex_status prompt_pass(WhisperSession & session, const AttemptInput & in, bool dump,
                          ggml_tensor *& logits) {
    const WhisperModel & model = model_of(session);
    PerfCounters & perf = session.perf;
    const std::vector<int32_t> & tokens = *in.prompt;
    const int n = static_cast<int>(tokens.size());
    PerfTimer build(perf.prompt_build);
    if (!ensure_compute_ctx(session, 16 * MiB)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The padding can make the self mask wider than the prompt, which is why the fill below takes
    // its width from the tensor and not from n.
    const int kv_pad = model.selection.primary_kind == DeviceKind::metal && session.decoder_flash ? 32 : 1;
    const int flags = decoder_raw_logits | (session.decoder_flash ? decoder_flash : 0);
    const DecoderGraph g = build_decoder_kv_graph(session.compute_ctx, model.weights, model.hparams,
                                                  session.kv, n, 0, session.enc_len, kv_pad, flags);
    build.stop();
    if (g.graph == nullptr || g.out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    PerfTimer alloc(perf.prompt_alloc);
    // A reset drops the previous graph's allocation, and the scheduler needs it before it can
    // allocate another graph. Tensors of the earlier graph must not be read after this point.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Inputs can be written only now, because the graph's tensors have no memory until the
    // scheduler has allocated them.
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    std::vector<int32_t> positions(tokens.size());
    for (int i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    // The position input is looked up by its name in the graph, so this string has to match the
    // one the graph builder gives it.
    ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions.data(), 0,
                            positions.size() * sizeof(int32_t));
    if (g.causal_mask != nullptr) {
        // Columns past the prompt are padding: hidden from every row.
        const int64_t width = g.causal_mask->ne[0];
        std::vector<float> m(static_cast<size_t>(width * n));
        for (int i = 0; i < n; ++i) {
            for (int64_t j = 0; j < width; ++j) {
                m[static_cast<size_t>(i * width + j)] = j <= i && j < n ? 0.0f : mask_off;
            }
        }
        ggml_backend_tensor_set(g.causal_mask, m.data(), 0, m.size() * sizeof(float));
    }
    fill_cross_mask(g.cross_mask, session.enc_len);
    alloc.stop();
    {
        PerfTimer compute(perf.prompt_compute);
        if (compute_graph(session.sched, g.graph, "whisper prompt") != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "whisper run: decoder compute failed (prompt)");
            return MURMEX_STATUS_BACKEND_ERROR;
        }
    }
    // Both counters move together, and only after the compute succeeded; on a failure they keep
    // the zero that decode_attempt set.
    session.kv.n_past = session.kv.n_past_copy = n;
    if (dump) {
        dump_prompt_pass(g);
    }
    // This hands out a graph tensor, not a copy. The caller has to read the rows it needs before
    // another graph resets the scheduler.
    logits = g.out;
    return MURMEX_STATUS_OK;
}

// One token at position p through a decoder graph of its own.
murmex_status single_step(WhisperSession & session, int32_t token, int p, bool dump_logits,
                          std::vector<float> & row) {
    const WhisperModel & model = model_of(session);
    PerfCounters & perf = session.perf;
    PerfTimer build(perf.step_build);
    if (!ensure_compute_ctx(session, 4 * MiB)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const int flags = decoder_raw_logits | (session.decoder_flash ? decoder_flash : 0);
    // The arguments 1 and p stand where prompt_pass gives n and 0: one new token, with p cache
    // slots already filled. No padding is asked for here.
    const DecoderGraph g = build_decoder_kv_graph(session.compute_ctx, model.weights, model.hparams,
                                                  session.kv, 1, p, session.enc_len, 1, flags);
    build.stop();
    if (g.graph == nullptr || g.out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    PerfTimer alloc(perf.step_alloc);
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "whisper run: alloc_graph failed (step)");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &p, 0, sizeof p);
    // A single row, opening columns 0 to p, so the token sees the cached ones and itself.
    fill_self_mask(g.causal_mask, p, 1);
    fill_cross_mask(g.cross_mask, session.enc_len);
    alloc.stop();
    {
        PerfTimer compute(perf.step_compute);
        if (compute_graph(session.sched, g.graph, "whisper step") != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "whisper run: decoder compute failed (n_past=%d)", p);
            return MURMEX_STATUS_BACKEND_ERROR;
        }
    }
    PerfTimer tget(perf.step_tget);
    // The graph has one query, so its scores are in row 0. They are copied to the host because the
    // next step resets the scheduler.
    read_row(g.out, 0, row);
    tget.stop();
    if (dump_logits) {
        dump_tensor("dec.logits_raw.gen20", g.out, "decoder.logits_raw.gen20");
    }
    return MURMEX_STATUS_OK;
}

// The step graph built once per attempt, with its host-side self mask.
struct ReusableStep {
    StepGraph g;
    // One half-precision entry per cache slot, 0 for visible and minus infinity for hidden. It is
    // kept between steps because each step opens just one more slot.
    std::vector<ggml_fp16_t> mask;
};

murmex_status build_reusable_step(WhisperSession & session, int n_prompt, ReusableStep & s) {
    const WhisperModel & model = model_of(session);
    // The most an attempt can need is a slot for each prompt token plus one for each step, so the
    // graph is sized for that, bounded by the cache itself.
    const int32_t capacity =
        step_capacity(static_cast<int64_t>(n_prompt) + max_attempt_steps, session.kv.n_ctx);
    // Built and allocated once per attempt: the step counters time only the per-step work.
    if (!ensure_compute_ctx(session, 8 * MiB)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    s.g = build_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, capacity,
                           session.enc_len, session.decoder_flash);
    if (s.g.graph == nullptr || s.g.logits == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper run: build_step_graph failed");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, s.g.graph)) {
        log(MURMEX_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // All slots start hidden, then those the prompt has filled are opened. Later slots stay hidden
    // until reusable_step writes them, so stale or empty cache entries get no weight.
    s.mask.assign(static_cast<size_t>(capacity), ggml_fp32_to_fp16(-INFINITY));
    for (int j = 0; j < n_prompt && j < capacity; ++j) {
        s.mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    }
    return MURMEX_STATUS_OK;
}

// The thread count of an attempt's token steps (StepThreads); the graphs after the attempt (the next
// window's encoder, a fallback's prompt pass) take the session's count again.
class AttemptStepThreads {
public:
    explicit AttemptStepThreads(WhisperSession & session)
        : session_(session), threads_(session.n_threads, backend_thread_count(0, hardware_threads())) {}
    AttemptStepThreads(const AttemptStepThreads &) = delete;
    AttemptStepThreads & operator=(const AttemptStepThreads &) = delete;
    // Runs on each way out of decode_attempt, errors and aborts included. An applied_ of zero
    // means no step changed the thread count, so there is nothing to put back.
    ~AttemptStepThreads() {
        if (applied_ != 0) {
            set_backend_threads(session_.sched, session_.n_threads);
        }
    }

    // The scheduler is touched only when the wanted count differs from the one in force. Since
    // applied_ starts at zero, the first step sets its count.
    void apply() {
        if (threads_.next() != applied_) {
            applied_ = set_backend_threads(session_.sched, threads_.next());
        }
    }
    // Takes the wall time and CPU time of a finished step; apply() asks threads_ for a count again
    // before the following one.
    void record(int64_t us, int64_t cpu_us) { threads_.record(us, cpu_us); }

private:
    WhisperSession & session_;
    StepThreads threads_;
    int applied_ = 0;
};

// Feeds one token through the graph from build_reusable_step, changing its inputs only: token,
// position, cache slot and masks. Nothing is rebuilt or reallocated, so no other graph may use the
// scheduler between the steps of an attempt.
murmex_status reusable_step(WhisperSession & session, ReusableStep & s, AttemptStepThreads & threads,
                            int32_t token, int p, std::vector<float> & row) {
    PerfCounters & perf = session.perf;
    threads.apply();
    PerfTimer alloc(perf.step_alloc);
    ggml_backend_tensor_set(s.g.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(s.g.pos_id, &p, 0, sizeof p);
    // The slot input is written as a 64-bit integer, unlike the position, so p is widened first;
    // passing p itself would supply too few bytes.
    const int64_t index = p;
    ggml_backend_tensor_set(s.g.kv_idx, &index, 0, sizeof index);
    // Opens the slot this token is about to fill. Earlier slots are open already because p rises
    // by one each step: after a prompt of 4, the first step opens slot 4 and sees 0 to 4. p must
    // be below the mask's length.
    s.mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(s.g.mask, s.mask.data(), 0, s.mask.size() * sizeof(ggml_fp16_t));
    // The allocator may reuse an input's memory once the graph has read it: every input goes up again.
    fill_cross_mask(s.g.cross_mask, session.enc_len);
    alloc.stop();
    {
        PerfTimer compute(perf.step_compute);
        // The clocks enclose the compute alone, so uploads and the read of the logits do not sway
        // the thread choice.
        const int64_t start = ggml_time_us();
        const int64_t cpu_start = thread_cpu_us();
        if (compute_graph(session.sched, s.g.graph, "whisper step") != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "whisper run: step graph compute failed (n_past=%d)", p);
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        threads.record(ggml_time_us() - start, thread_cpu_us() - cpu_start);
    }
    PerfTimer tget(perf.step_tget);
    read_row(s.g.logits, 0, row);
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status ensure_scheduler(WhisperSession & session) {
    if (session.sched == nullptr) {
        // The scheduler constructor takes a non-const array, hence the cast on a model that is
        // otherwise held const.
        auto & backends = const_cast<WhisperModel &>(model_of(session)).selection.backends;
        // A null buffer type list selects each backend's default. The two flags turn pipeline
        // parallelism off and operation offload on. ggml gives earlier backends priority and
        // expects the CPU backend last.
        session.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                               scheduler_graph_size, false, true);
        if (session.sched == nullptr) {
            log(MURMEX_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
            return MURMEX_STATUS_BACKEND_ERROR;
        }
    }
    // Set on each call, also for an existing scheduler, so that it follows the session's current
    // count.
    set_backend_threads(session.sched, session.n_threads);
    return MURMEX_STATUS_OK;
}

// Doubles from 256 until the need is met or the cap is reached. A need of 600 under a cap of 4096
// gives 1024; a need of 260 under a cap of 448 passes through 512 and is cut to 448. A cap below
// the need wins, so callers must still check for running out of slots.
int32_t step_capacity(int64_t need, int32_t cap) {
    int64_t k = 256;
    while (k < need && k < cap) {
        k *= 2;
    }
    return static_cast<int32_t>(std::min<int64_t>(k, cap));
}

// A nonzero return from the callback means stop. The request is also noted in session.aborted,
// which is not cleared here.
bool abort_requested(WhisperSession & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

murmex_status run_encoder(WhisperSession & session, const std::vector<float> & window_mel, int n_frames,
                          bool dump) {
    const WhisperModel & model = model_of(session);
    PerfCounters & perf = session.perf;
    PerfTimer build(perf.enc_build);
    if (!ensure_compute_ctx(session, 8 * MiB)) {
        log(MURMEX_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph(session.compute_ctx, model.weights, model.hparams, n_frames,
                                               session.encoder_flash);
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const auto d = static_cast<int>(g.out->ne[0]);
    const auto t = static_cast<int>(g.out->ne[1]);
    // The output tensor is kept from window to window and replaced only when its width or length
    // changes, for instance when a window has fewer frames.
    if (session.enc_out.tensor == nullptr || session.enc_out.d != d || session.enc_out.t != t) {
        enc_out_free(session.enc_out);
        if (!enc_out_init(session.enc_out, model.primary_backend, d, t)) {
            log(MURMEX_LOG_ERROR, "whisper run: enc_out_init failed");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
    }
    // The copy is made part of the graph, so the output lands in a tensor the session owns. g.out
    // itself loses its memory at the next scheduler reset, while fill_cross_kv and
    // read_encoder_output still need the values.
    ggml_build_forward_expand(g.graph, ggml_cpy(session.compute_ctx, g.out, session.enc_out.tensor));
    build.stop();
    PerfTimer alloc(perf.enc_alloc);
    // This also sets the session's own thread count before the encoder runs.
    if (const murmex_status status = ensure_scheduler(session); status != MURMEX_STATUS_OK) {
        return status;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.mel_in, window_mel.data(), 0, window_mel.size() * sizeof(float));
    alloc.stop();
    {
        PerfTimer compute(perf.enc_compute);
        if (const ggml_status status = compute_graph(session.sched, g.graph, "whisper encoder");
            status != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(status));
            return MURMEX_STATUS_BACKEND_ERROR;
        }
    }
    if (dump) {
        dump_encoder(g);
    }
    // Recorded only after a successful compute. The cross masks and the cross-attention projection
    // take their length from it.
    session.enc_len = t;
    return MURMEX_STATUS_OK;
}

// Needs a finished run_encoder, which creates the tensor and fills it. The vector is resized to d
// * t floats, the form detect_language takes as its encoder input.
void read_encoder_output(WhisperSession & session, std::vector<float> & out) {
    const EncOut & enc = session.enc_out;
    out.resize(static_cast<size_t>(enc.d) * static_cast<size_t>(enc.t));
    ggml_backend_tensor_get(enc.tensor, out.data(), 0, out.size() * sizeof(float));
}

murmex_status detect_language(WhisperSession & session, const std::vector<float> & encoder, int t_enc,
                              int32_t & language_token) {
    const WhisperModel & model = model_of(session);
    if (!ensure_compute_ctx(session, 16 * MiB)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // This graph is not given session.kv: it runs the start token alone against the host copy of
    // the encoder output, so detection leaves the decoding cache as it was.
    const DecoderGraph g = build_decoder_graph(session.compute_ctx, model.weights, model.hparams, 1, t_enc,
                                               session.decoder_flash);
    if (g.graph == nullptr || g.token_ids == nullptr || g.out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const int32_t start = model.hparams.decoder_start_token_id;
    ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
    // The copy is limited to the smaller of the two sizes, so a length mismatch cannot run past
    // either buffer.
    ggml_backend_tensor_set(g.encoder_out, encoder.data(), 0,
                            std::min(encoder.size() * sizeof(float), ggml_nbytes(g.encoder_out)));
    if (ggml_tensor * pos = ggml_graph_get_tensor(g.graph, "dec.pos_ids"); pos != nullptr) {
        const int32_t zero = 0;
        ggml_backend_tensor_set(pos, &zero, 0, sizeof zero);
    }
    if (compute_graph(session.sched, g.graph, "whisper language") != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    std::vector<float> row;
    read_row(g.out, 0, row);
    language_token = -1;
    for (const int32_t id : model.language_token_ids) {
        // Ids outside the logits row are passed over. The first valid id is taken as it is and
        // later ones must be strictly larger, so a tie keeps the earlier entry: logits 1.0, 3.0,
        // 3.0 select the second id.
        if (id >= 0 && static_cast<size_t>(id) < row.size() &&
            (language_token < 0 || row[static_cast<size_t>(id)] > row[static_cast<size_t>(language_token)])) {
            language_token = id;
        }
    }
    return MURMEX_STATUS_OK;
}

// Projects the encoder output into the cross-attention part of session.kv. It runs after
// run_encoder and before decode_attempt, whose graphs take these keys and values from the cache.
// Nothing is read back to the host.
murmex_status fill_cross_kv(WhisperSession & session) {
    const WhisperModel & model = model_of(session);
    PerfCounters & perf = session.perf;
    PerfTimer build(perf.cross_build);
    if (!ensure_compute_ctx(session, 8 * MiB)) {
        log(MURMEX_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvGraph g = build_cross_kv_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                                session.enc_out.tensor, session.enc_len);
    build.stop();
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    PerfTimer alloc(perf.cross_alloc);
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    alloc.stop();
    PerfTimer compute(perf.cross_compute);
    if (const ggml_status status = compute_graph(session.sched, g.graph, "whisper cross");
        status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(status));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Set last, so a failed build, allocation or compute does not mark the cache as filled.
    session.kv.cross_valid = true;
    return MURMEX_STATUS_OK;
}

// Edits row in place, so the scores the pick sees are already filtered and the caller's row is
// changed. window_tokens holds the tokens accepted so far in this attempt, without the prompt, and
// the timestamp rules depend on it being up to date.
Pick pick_token(WhisperSession & session, const AttemptInput & in, const std::vector<int32_t> & window_tokens,
                bool first, std::vector<float> & row, std::mt19937 & generator) {
    const WhisperModel & model = model_of(session);
    PerfCounters & c = session.perf;
    // Spans the whole pick, so its counter includes the time that the narrower timers below also
    // record.
    PerfTimer whole(first ? c.prompt_cpu : c.step_cpu);
    {
        PerfTimer t(first ? c.prompt_suppress : c.step_suppress);
        suppress_ids(row, model.hparams.suppress_tokens);
        // The second suppression list holds for the first token of an attempt only.
        if (first) {
            suppress_ids(row, model.hparams.begin_suppress_tokens);
        }
    }
    {
        PerfTimer t(first ? c.prompt_ts : c.step_ts);
        apply_timestamp_rules(row, window_tokens, in.want_ts, in.ids, in.max_initial_index);
    }
    // Greedy picking draws nothing from the generator, so its state moves on only in attempts with
    // a positive temperature.
    if (in.temperature <= 0.0f) {
        PerfTimer t(first ? c.prompt_sample : c.step_sample);
        return pick_greedy(row);
    }
    Pick p;
    {
        PerfTimer t(first ? c.prompt_sample : c.step_sample);
        p.token = sample_token(in.temperature, row, generator, session.sampler_scratch);
    }
    PerfTimer t(first ? c.prompt_logprob : c.step_logprob);
    // The log-probability comes from the filtered row and takes no temperature, so it is not the
    // probability the sampler drew with.
    p.logprob = token_logprob(row, p.token);
    return p;
}

// Runs the prompt, picks a first token, then alternates between feeding the pick and choosing the
// next one. It returns OK on end-of-text, on a full cache and at the step limit; ended_by_eot
// tells the first case from the others. On an error or an abort, out keeps what was gathered until
// then.
murmex_status decode_attempt(WhisperSession & session, const AttemptInput & in, std::mt19937 & generator,
                             AttemptResult & out) {
    // Saved before out is cleared: a retry at another temperature keeps the value measured by the
    // first attempt.
    const float no_speech = out.no_speech;
    out = AttemptResult{};
    out.no_speech = in.first_attempt ? 0.0f : no_speech;
    // Setting the count to zero is enough to restart: the prompt pass writes from slot 0 again,
    // and the masks hide whatever lies beyond the filled slots.
    session.kv.n_past = session.kv.n_past_copy = 0;
    const bool dump = dump_enabled() && in.first_window && in.first_attempt;
    ggml_tensor * logits = nullptr;
    murmex_status status = prompt_pass(session, in, dump, logits);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    const int n = static_cast<int>(in.prompt->size());
    std::vector<float> row;
    if (in.first_attempt && in.ids.no_timestamps >= 1 && in.ids.no_timestamps <= in.ids.vocab) {
        PerfTimer tget(session.perf.prompt_tget);
        // The no-speech estimate uses the scores right after the decoder start token, which need
        // not be the last prompt token.
        read_row(logits, in.start_index, row);
        tget.stop();
        out.no_speech = no_speech_probability(row, in.ids.no_timestamps);
    }
    {
        PerfTimer tget(session.perf.prompt_tget);
        // The last prompt token's row predicts the first new token: with 4 prompt tokens that is
        // row 3. This replaces the row read for the no-speech estimate.
        read_row(logits, n - 1, row);
    }
    Pick p = pick_token(session, in, out.tokens, true, row, generator);
    out.logprob_sum = p.logprob;
    out.picks = 1;

    const int32_t C = session.kv.n_ctx;
    // One step graph for the whole attempt; dumping keeps a graph per step for its step-20 logits.
    const bool reusable = !dump_enabled();
    ReusableStep step;
    // Declared before the early returns below so that its destructor covers them.
    AttemptStepThreads step_threads(session);
    int32_t capacity = C;
    // An immediate end-of-text needs no step graph. Building one resets the scheduler and ends the
    // life of logits, whose needed rows are in host memory by now.
    if (reusable && p.token != in.ids.eot) {
        if ((status = build_reusable_step(session, n, step)) != MURMEX_STATUS_OK) {
            return status;
        }
        capacity = step.g.max_n_kv;
    }
    int n_past = n;
    for (int s = 0; s < max_attempt_steps; ++s) {
        // Tested before the token is stored, so end-of-text is never in out.tokens though it
        // counts in logprob_sum and picks: three tokens and then the end give picks = 4.
        if (p.token == in.ids.eot) {
            out.ended_by_eot = true;
            return MURMEX_STATUS_OK;
        }
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        // Stored before the next pick, because the timestamp rules in pick_token read this list.
        out.tokens.push_back(p.token);
        if (is_text_token(p.token, in.ids)) {
            out.text_tokens.push_back(p.token);
        }
        // No slot is left to feed this token. It stays in the result, but no further token can be
        // predicted from it.
        if (n_past >= C) {
            return MURMEX_STATUS_OK;
        }
        if (reusable && n_past >= capacity) {
            log(MURMEX_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", capacity, n_past);
            return MURMEX_STATUS_OK;
        }
        // The token goes to position n_past, the first free slot; the counters move on only once
        // the step has succeeded.
        status = reusable ? reusable_step(session, step, step_threads, p.token, n_past, row)
                          : single_step(session, p.token, n_past, dump && s + 1 == dumped_step, row);
        if (status != MURMEX_STATUS_OK) {
            return status;
        }
        session.kv.n_past = session.kv.n_past_copy = ++n_past;
        p = pick_token(session, in, out.tokens, false, row, generator);
        out.logprob_sum += p.logprob;
        ++out.picks;
    }
    // The step limit is reached with one pick still unused: after 256 steps there are 256 stored
    // tokens but 257 picks, and logprob_sum covers all 257.
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
