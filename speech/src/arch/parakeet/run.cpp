// The single-pass offline run: features, one encoder graph over the utterance, greedy decoding, results.
#include "arch/parakeet/encoder_dumps.h"
#include "arch/parakeet/log_fail.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/results.h"
#include "core/backend_teardown.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <limits>

namespace murmex::parakeet {
namespace {

constexpr size_t compute_ctx_bytes = 4194304;

void upload(ggml_tensor * t, const std::vector<float> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, std::min(values.size() * sizeof(float), ggml_nbytes(t)));
}

std::vector<float> stage_mask(const ggml_tensor * t, int32_t valid) {
    const int64_t width = t->ne[1];
    std::vector<float> m(static_cast<size_t>(ggml_nelements(t)), 0.0f);
    for (int64_t row = 0; row * width < static_cast<int64_t>(m.size()); ++row) {
        for (int64_t i = 0; i < std::min<int64_t>(valid, width); ++i) {
            m[static_cast<size_t>(row * width + i)] = 1.0f;
        }
    }
    return m;
}

// Uploads the length masks of one utterance; returns the valid encoder frame count.
int32_t upload_length_masks(const EncoderGraph & g, const std::array<int32_t, 4> & l, int32_t mel_frames,
                            int64_t t) {
    const int32_t valid = static_cast<int32_t>(std::min<int64_t>(t, l[3]));
    if (g.attn_pad_mask_in != nullptr) {
        std::vector<float> m(static_cast<size_t>(ggml_nelements(g.attn_pad_mask_in)), -1e30f);
        std::fill_n(m.begin(), std::min<size_t>(m.size(), static_cast<size_t>(valid)), 0.0f);
        upload(g.attn_pad_mask_in, m);
    }
    if (g.conv_pad_mask_in != nullptr) {
        std::vector<float> m(static_cast<size_t>(ggml_nelements(g.conv_pad_mask_in)), 0.0f);
        std::fill_n(m.begin(), std::min<size_t>(m.size(), static_cast<size_t>(valid)), 1.0f);
        upload(g.conv_pad_mask_in, m);
    }
    const auto & pm = g.pre_encode_masks;
    const std::pair<ggml_tensor *, int32_t> stages[] = {
        {pm.valid_s1, l[1]},
        {pm.valid_s2, l[2]},
        {pm.valid_s3, l[3]},
        {pm.extent_s2, (mel_frames - 1) / 4 + 1},
        {pm.extent_s3, (mel_frames - 1) / 8 + 1},
    };
    for (const auto & [tensor, n] : stages) {
        if (tensor != nullptr) {
            upload(tensor, stage_mask(tensor, n));
        }
    }
    return valid;
}

int64_t pos_center(const EncoderGraph & g, const ModelHParams & hp, int64_t n_positions) {
    if (g.windowed) {
        const int64_t c = hp.att_context_right + 1;
        return (hp.att_context_left / c + 1) * c - 1;
    }
    if (hp.att_context_style != att_style_chunked_limited && hp.att_context_left >= 0 &&
        hp.att_context_right >= 0 && g.chunk_mask_in == nullptr) {
        return hp.att_context_left;
    }
    return (n_positions - 1) / 2;
}

void upload_chunk_mask(const EncoderGraph & g, const ModelHParams & hp) {
    const ggml_tensor * m = g.chunk_mask_in;
    const int64_t s = hp.att_context_right + 1;
    const int64_t n = s > 0 && hp.att_context_left >= 0 ? hp.att_context_left / s : 0;
    std::vector<float> mask;
    if (g.windowed) {
        fill_chunk_window_mask(mask, g.encoder_out != nullptr ? g.encoder_out->ne[1] : m->ne[1], s, n);
    } else {
        const int64_t t = m->ne[0];
        mask.assign(static_cast<size_t>(t * t), -std::numeric_limits<float>::infinity());
        for (int64_t i = 0; i < t; ++i) {
            const int64_t chunk = i / s;
            const int64_t lo = std::max<int64_t>(chunk - n, 0) * s;
            const int64_t hi = (chunk + 1) * s;
            for (int64_t j = lo; j < std::min(hi, t); ++j) {
                mask[static_cast<size_t>(i * t + j)] = 0.0f;
            }
        }
    }
    upload(g.chunk_mask_in, mask);
}

murmex_status decode_encoder_output(ParakeetSession & s, const ParakeetModel & m,
                                    const murmex_run_params * params, const float * enc, int n_frames,
                                    int d) {
    s.decoded.clear();
    if (dump_enabled()) {
        // The prompted output is what the decoder reads; the graph's own dumps hold the stages before it.
        const bool prompted = m.hparams.has_prompt;
        const int64_t shape[] = {n_frames, d};
        dump_host_f32(prompted ? "dec.enc_out_prompted" : "dec.enc_out", enc,
                      static_cast<size_t>(n_frames) * static_cast<size_t>(d), shape, 2,
                      prompted ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    const int64_t start = ggml_time_us();
    murmex_status status = MURMEX_STATUS_OK;
    switch (m.decoder.head_kind) {
    case head_tdt:
        status = decode_tdt(m.decoder, enc, n_frames, d, s.n_threads, s.decoded);
        break;
    case head_rnnt:
        status = decode_rnnt(m.decoder, enc, n_frames, d, s.n_threads, s.decoded);
        break;
    default:
        status = decode_ctc(m.decoder, enc, n_frames, d, s.n_threads, s.decoded);
        break;
    }
    if (status != MURMEX_STATUS_OK && status != MURMEX_STATUS_OUTPUT_TRUNCATED) {
        return status;
    }
    s.decode_us = ggml_time_us() - start;
    build_offline_results(s, m, params);
    if (status == MURMEX_STATUS_OUTPUT_TRUNCATED) {
        s.truncated = 1;
    }
    return status;
}

} // namespace

murmex_status run_single(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n_samples,
                         const murmex_run_params * params) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    if (!m.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet run: model has no MelFrontend (load skipped?)");
    }
    const ModelHParams & hp = m.hparams;
    int64_t start = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    if (const murmex_status st =
            m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, &n_mels, &n_frames, 0, 0);
        st != MURMEX_STATUS_OK) {
        return log_fail(st, "parakeet run: MelFrontend::compute failed (%s)", murmex_status_string(st));
    }
    s.mel_us = ggml_time_us() - start;

    if (s.compute_ctx != nullptr) {
        ggml_free(s.compute_ctx);
        s.compute_ctx = nullptr;
    }
    s.last_encoder_out = nullptr;
    ggml_init_params ctx_params{compute_ctx_bytes, nullptr, true};
    s.compute_ctx = ggml_init(ctx_params);
    if (s.compute_ctx == nullptr) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet run: ggml_init for compute_ctx failed");
    }
    const int32_t kv = s.kv_type == 2   ? conformer::flash_kv_f16
                       : s.kv_type == 1 ? conformer::flash_kv_f32
                                        : conformer::flash_kv_auto;
    const HParams ehp = encoder_params(hp);
    EncoderGraph g;
    build_encoder_graph(g, s.compute_ctx, m.weights.encoder, ehp, n_frames, kv, m.backend_name.c_str(),
                        nullptr, 1, encoder_options(hp.kestrel_length_masking, 0, 0));
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (s.sched == nullptr) {
        auto & list = const_cast<ParakeetModel &>(m).backends.backends;
        s.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()),
                                         encoder_graph_nodes, false, true);
        if (s.sched == nullptr) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet run: ggml_backend_sched_new failed");
        }
    }
    ggml_backend_sched_reset(s.sched);
    mark_encoder_dumps(g);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet run: ggml_backend_sched_alloc_graph failed");
    }
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
    int32_t valid = -1;
    if (hp.kestrel_length_masking) {
        valid =
            upload_length_masks(g, subsampled_lengths(hp, n_samples, n_frames), n_frames, g.output->ne[1]);
    }
    if (g.prompt_in != nullptr) {
        const char * language = params != nullptr ? params->language : nullptr;
        const int32_t id = prompt_id_for_language(hp, language);
        if (id < 0) {
            return log_fail(MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
                            "parakeet run: language %s%s%s not in prompt dictionary", language ? "\"" : "",
                            language ? language : "<null>", language ? "\"" : "");
        }
        std::vector<float> onehot;
        if (!build_prompt_onehot(onehot, hp.num_prompts, static_cast<int32_t>(g.prompt_in->ne[1]), 1, {id})) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "parakeet run: prompt_id %d out of range [0, %d)",
                            id, hp.num_prompts);
        }
        upload(g.prompt_in, onehot);
    }
    if (g.pos_emb_in != nullptr) {
        const int64_t n_pos = g.pos_emb_in->ne[1];
        fill_pos_table(s.pos_table, hp.d_model, n_pos, pos_center(g, hp, n_pos));
        upload(g.pos_emb_in, s.pos_table);
    }
    if (g.chunk_mask_in != nullptr) {
        upload_chunk_mask(g, hp);
    }
    set_backend_threads(s.sched, s.n_threads);
    start = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR,
                        "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cs));
    }
    s.encode_us = ggml_time_us() - start;
    s.decode_us = 0;

    s.last_encoder_out = g.output;
    const int d = static_cast<int>(g.output->ne[0]);
    const int t = static_cast<int>(g.output->ne[1]);
    if (d <= 0 || t <= 0) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "parakeet run: encoder output has degenerate shape [%d, %d]", d, t);
    }
    s.enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    write_encoder_dumps(g, valid, s.enc_out.data(), d);
    return decode_encoder_output(s, m, params, s.enc_out.data(), valid >= 0 ? valid : t, d);
}

murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto * s = static_cast<ParakeetSession *>(session);
    if (s->pmodel == nullptr || s->pmodel->backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    s->clear_results();
    // Long-form scanning and multi-speaker runs are separate paths; every utterance runs in one pass here.
    return run_single(*s, *s->pmodel, samples, n_samples, &params);
}

} // namespace murmex::parakeet
