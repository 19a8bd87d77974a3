#include "arch/whisper/decode.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <cmath>
#include <cstdio>

namespace murmex::whisper {
namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr size_t scheduler_graph_size = 16384;
constexpr int max_steps = 256;
constexpr float mask_off = -1e9f;

const WhisperModel & model_of(const WhisperSession & session) {
    return *static_cast<const WhisperModel *>(session.model);
}

murmex_status ensure_scheduler(WhisperSession & session) {
    if (session.sched == nullptr) {
        auto & backends = const_cast<WhisperModel &>(model_of(session)).selection.backends;
        session.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                               scheduler_graph_size, false, true);
        if (session.sched == nullptr) {
            log(MURMEX_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
            return MURMEX_STATUS_BACKEND_ERROR;
        }
    }
    set_backend_threads(session.sched, session.n_threads);
    return MURMEX_STATUS_OK;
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
            m[static_cast<size_t>(i * width + j)] = j <= n_past + i ? 0.0f : mask_off;
        }
    }
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
}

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

void read_row(const ggml_tensor * logits, int64_t row, std::vector<float> & out) {
    const int64_t V = logits->ne[0];
    out.resize(static_cast<size_t>(V));
    ggml_backend_tensor_get(logits, out.data(), static_cast<size_t>(row * V) * sizeof(float),
                            static_cast<size_t>(V) * sizeof(float));
}

// One pass of n tokens from position n_past with the caches; the raw logits of its last row in `row`.
murmex_status decoder_pass(WhisperSession & session, const std::vector<int32_t> & tokens, int n_past,
                           std::vector<float> & row, int64_t extra_row, std::vector<float> * extra) {
    const WhisperModel & model = model_of(session);
    const int n = static_cast<int>(tokens.size());
    if (!ensure_compute_ctx(session, (n_past == 0 ? 16 : 4) * MiB)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const int flags = decoder_raw_logits | (session.decoder_flash ? decoder_flash : 0);
    const DecoderGraph g = build_decoder_kv_graph(session.compute_ctx, model.weights, model.hparams,
                                                  session.kv, n, n_past, session.enc_len, 1, flags);
    if (g.graph == nullptr || g.out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, n_past == 0 ? "whisper run: alloc_graph failed (prompt)"
                                          : "whisper run: alloc_graph failed (step)");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    std::vector<int32_t> positions(tokens.size());
    for (int i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = n_past + i;
    }
    ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions.data(), 0,
                            positions.size() * sizeof(int32_t));
    fill_self_mask(g.causal_mask, n_past, n);
    fill_cross_mask(g.cross_mask, session.enc_len);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "whisper run: decoder compute failed (n_past=%d)", n_past);
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    session.kv.n_past = session.kv.n_past_copy = n_past + n;
    read_row(g.out, n - 1, row);
    if (extra != nullptr) {
        read_row(g.out, extra_row, *extra);
    }
    return MURMEX_STATUS_OK;
}

// Suppression, timestamp rules, the pick and its log-probability.
Pick pick(const WhisperModel & model, const AttemptInput & in, const std::vector<int32_t> & window_tokens,
          bool first, std::vector<float> & row, std::mt19937 & generator, std::vector<double> & scratch) {
    suppress_ids(row, model.hparams.suppress_tokens);
    if (first) {
        suppress_ids(row, model.hparams.begin_suppress_tokens);
    }
    apply_timestamp_rules(row, window_tokens, in.want_ts, in.ids, in.max_initial_index);
    if (in.temperature <= 0.0f) {
        return pick_greedy(row);
    }
    Pick p;
    p.token = sample_token(in.temperature, row, generator, scratch);
    p.logprob = token_logprob(row, p.token, in.temperature);
    return p;
}

} // namespace

bool abort_requested(WhisperSession & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

murmex_status run_encoder(WhisperSession & session, const std::vector<float> & window_mel, int n_frames) {
    const WhisperModel & model = model_of(session);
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
    if (session.enc_out.tensor == nullptr || session.enc_out.d != d || session.enc_out.t != t) {
        enc_out_free(session.enc_out);
        if (!enc_out_init(session.enc_out, model.primary_backend, d, t)) {
            log(MURMEX_LOG_ERROR, "whisper run: enc_out_init failed");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
    }
    ggml_build_forward_expand(g.graph, ggml_cpy(session.compute_ctx, g.out, session.enc_out.tensor));
    if (const murmex_status status = ensure_scheduler(session); status != MURMEX_STATUS_OK) {
        return status;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.mel_in, window_mel.data(), 0, window_mel.size() * sizeof(float));
    if (const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
        status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(status));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    session.enc_len = t;
    return MURMEX_STATUS_OK;
}

murmex_status detect_language(WhisperSession & session, int32_t & language_token) {
    const WhisperModel & model = model_of(session);
    const EncOut & enc = session.enc_out;
    session.enc_host.resize(static_cast<size_t>(enc.d) * static_cast<size_t>(enc.t));
    ggml_backend_tensor_get(enc.tensor, session.enc_host.data(), 0, session.enc_host.size() * sizeof(float));
    if (!ensure_compute_ctx(session, 16 * MiB)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const DecoderGraph g = build_decoder_graph(session.compute_ctx, model.weights, model.hparams, 1, enc.t,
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
    ggml_backend_tensor_set(g.encoder_out, session.enc_host.data(), 0,
                            session.enc_host.size() * sizeof(float));
    if (ggml_tensor * pos = ggml_graph_get_tensor(g.graph, "dec.pos_ids"); pos != nullptr) {
        const int32_t zero = 0;
        ggml_backend_tensor_set(pos, &zero, 0, sizeof zero);
    }
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    std::vector<float> row;
    read_row(g.out, 0, row);
    language_token = -1;
    for (const int32_t id : model.language_token_ids) {
        if (id >= 0 && static_cast<size_t>(id) < row.size() &&
            (language_token < 0 || row[static_cast<size_t>(id)] > row[static_cast<size_t>(language_token)])) {
            language_token = id;
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status fill_cross_kv(WhisperSession & session) {
    const WhisperModel & model = model_of(session);
    if (!ensure_compute_ctx(session, 8 * MiB)) {
        log(MURMEX_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvGraph g = build_cross_kv_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                                session.enc_out.tensor, session.enc_len);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    if (const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
        status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(status));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    session.kv.cross_valid = true;
    return MURMEX_STATUS_OK;
}

murmex_status decode_attempt(WhisperSession & session, const AttemptInput & in, std::mt19937 & generator,
                             AttemptResult & out) {
    const WhisperModel & model = model_of(session);
    const float no_speech = out.no_speech;
    out = AttemptResult{};
    out.no_speech = no_speech;
    session.kv.n_past = session.kv.n_past_copy = 0;
    std::vector<float> row;
    std::vector<float> start_row;
    const bool want_no_speech =
        in.first_attempt && in.ids.no_timestamps >= 1 && in.ids.no_timestamps <= in.ids.vocab;
    murmex_status status =
        decoder_pass(session, *in.prompt, 0, row, in.start_index, want_no_speech ? &start_row : nullptr);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    if (want_no_speech) {
        out.no_speech = no_speech_probability(start_row, in.ids.no_timestamps);
    }
    const int32_t C = session.kv.n_ctx;
    Pick p = pick(model, in, out.tokens, true, row, generator, session.sampler_scratch);
    out.logprob_sum = p.logprob;
    out.picks = 1;
    int n_past = static_cast<int>(in.prompt->size());
    for (int step = 0; step < max_steps; ++step) {
        if (p.token == in.ids.eot) {
            out.ended_by_eot = true;
            return MURMEX_STATUS_OK;
        }
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        out.tokens.push_back(p.token);
        if (is_text_token(p.token, in.ids)) {
            out.text_tokens.push_back(p.token);
        }
        if (n_past >= C) {
            return MURMEX_STATUS_OK;
        }
        if ((status = decoder_pass(session, {p.token}, n_past, row, 0, nullptr)) != MURMEX_STATUS_OK) {
            return status;
        }
        ++n_past;
        p = pick(model, in, out.tokens, false, row, generator, session.sampler_scratch);
        out.logprob_sum += p.logprob;
        ++out.picks;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
