/*
 * Runs one diarization request on a session. diarize turns the samples into a mel spectrogram in
 * s.mel, resolves the stream settings, has stream_diarize fill s.state and copies the rows that
 * match the audio into the result. The scheduler is built on first use and kept in the session;
 * the streaming path and the optional offline dump share it, so a graph has to reset it before
 * allocating. Because these buffers are shared too, one session cannot serve two calls at a time.
 */
#include "arch/sortformer/model.h"

#include "blocks/fastconformer_encoder.h"
#include "core/backend_teardown.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace murmex::sortformer {

namespace {

murmex_status ensure_scheduler(SortformerSession & s, const SortformerModel & m) {
    if (s.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    // ggml_backend_sched_new takes a pointer to non-const and the model is const here, hence the
    // copy. The null argument selects each back end's default buffer type, and 8192 matches the
    // graph size used in stream.cpp.
    std::vector<ggml_backend_t> list = m.backends.backends;
    s.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
    if (s.sched == nullptr) {
        log(MURMEX_LOG_ERROR, "sortformer diarize: ggml_backend_sched_new failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    return MURMEX_STATUS_OK;
}

// A debugging aid: the whole spectrogram through the encoder and head at once, every stage dumped.
murmex_status offline_forward(SortformerSession & s, const SortformerModel & m, int T) {
    if (s.compute_ctx != nullptr) {
        ggml_free(s.compute_ctx);
    }
    // no_alloc is true: the 16 MiB hold only tensor and graph records, while the data lives in the
    // scheduler's buffers. The context stays in the session until the next dump or the destructor.
    s.compute_ctx = ggml_init({16777216, nullptr, true});
    if (s.compute_ctx == nullptr) {
        log(MURMEX_LOG_ERROR, "sortformer offline forward: context allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const SortformerWeights & w = m.weights;
    parakeet::EncoderGraph eg;
    parakeet::build_encoder_graph(eg, s.compute_ctx, w.encoder, w.fc, T, conformer::flash_kv_f32,
                                  m.backend_name.c_str(), nullptr, 1, 0);
    if (eg.mel_in == nullptr || eg.output == nullptr || eg.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "sortformer offline forward: encoder graph could not be built");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const int frames = static_cast<int>(eg.output->ne[1]);
    ggml_tensor * preds = build_head(s.compute_ctx, w, eg.output, frames);
    ggml_set_output(preds);
    ggml_build_forward_expand(eg.graph, preds);
    // Marking has to come before allocation; otherwise the allocator may reuse the memory of an
    // intermediate result before it is dumped.
    for (const char * name : {"diar.encoder_proj.out", "diar.transformer.out"}) {
        dump_mark_output(ggml_get_tensor(s.compute_ctx, name));
    }
    dump_mark_output(eg.output);
    dump_mark_output(preds);
    if (const murmex_status st = ensure_scheduler(s, m); st != MURMEX_STATUS_OK) {
        return st;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        log(MURMEX_LOG_ERROR, "sortformer offline forward: graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    dump_tensor("enc.mel.in", eg.mel_in, "frontend");
    if (eg.pos_emb_in != nullptr) {
        const int64_t P = eg.pos_emb_in->ne[1];
        std::vector<float> table;
        // The last argument is the middle row, 99 of 199, the same centre the streaming path
        // writes as f - 1 for 2f - 1 rows.
        parakeet::fill_pos_table(table, w.fc.d_model, P, (P - 1) / 2);
        ggml_backend_tensor_set(eg.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    }
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    dump_tensor("enc.fastconformer.out", eg.output, "encoder");
    dump_tensor("enc.encoder_proj.out", ggml_get_tensor(s.compute_ctx, "diar.encoder_proj.out"), "encoder");
    dump_tensor("enc.transformer.out", ggml_get_tensor(s.compute_ctx, "diar.transformer.out"), "encoder");
    dump_tensor("diar.preds_offline", preds, "encoder");
    return MURMEX_STATUS_OK;
}

} // namespace

SortformerSession::~SortformerSession() {
    free_scheduler(sched, compute_ctx);
}

int max_speakers(const murmex_model * model) {
    return static_cast<const SortformerModel *>(model)->weights.hp.max_speakers;
}

// The model argument is not stored here, yet diarize reads the base's model field, so the caller
// has to set it before the first request.
murmex_diarize_session * init_session(murmex_model *, const murmex_session_params *) {
    return new SortformerSession();
}

murmex_status check_ext(const DiarizeParams & params) {
    if (params.ext == nullptr) {
        return MURMEX_STATUS_OK;
    }
    if (const murmex_status s = murmex_ext_check(params.ext, MURMEX_EXT_KIND_SFDR, sizeof(DiarizeExt));
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Copied rather than cast, so the caller's pointer need not be aligned for the record. preset
    // is unsigned, so one upper bound is enough: 3 passes, 4 is refused.
    DiarizeExt ext;
    std::memcpy(&ext, params.ext, sizeof ext);
    return ext.preset > preset_low_latency ? MURMEX_STATUS_INVALID_ARGUMENT : MURMEX_STATUS_OK;
}

// The result is written only at the very end, so a failed or aborted call leaves it as it was,
// while s.mel and s.state may hold partial data.
murmex_status diarize(murmex_diarize_session * base, const float * samples, int n_samples,
                      const DiarizeParams & params, DiarizeResult & result) {
    auto & s = *static_cast<SortformerSession *>(base);
    const auto & m = *static_cast<const SortformerModel *>(s.model);
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    if (const murmex_status st = check_ext(params); st != MURMEX_STATUS_OK) {
        return st;
    }
    int preset = 0;
    if (params.ext != nullptr) {
        DiarizeExt ext;
        std::memcpy(&ext, params.ext, sizeof ext);
        preset = static_cast<int>(ext.preset);
    }
    dump_init();
    if (m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The sign is tested before the cast to uint64_t below, which would turn a negative count into
    // a huge one.
    if (samples == nullptr || n_samples < 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    int32_t n_mels = 0;
    int32_t T = 0;
    if (const murmex_status st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel,
                                                     &n_mels, &T, s.n_threads, 0);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    if (dump_enabled() && std::getenv("MURMEX_SORTFORMER_OFFLINE_DUMP") != nullptr && T > 0) {
        if (const murmex_status st = offline_forward(s, m, T); st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    const StreamConfig cfg = resolve_stream_config(m.weights.hp, preset);
    if (const murmex_status st = ensure_scheduler(s, m); st != MURMEX_STATUS_OK) {
        return st;
    }
    // The clock starts after the front end and the scheduler set-up, so encode_us covers the chunk
    // loop alone.
    const int64_t start = ggml_time_us();
    if (const murmex_status st = stream_diarize(s.state, m.weights, m.backend_name.c_str(), s.sched,
                                                s.n_threads, cfg, s.mel.data(), n_mels, T, &s);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    s.encode_us = ggml_time_us() - start;
    const int R = m.weights.fc.subsampling_factor;
    const int S = m.weights.hp.max_speakers;
    // A partly filled last frame counts as one, and rows beyond the audio are cut: 1001 mel frames
    // at R = 8 give 126 rows, even if 127 were emitted. With T = 0 the result is empty.
    const int out = std::min((T + R - 1) / R, s.state.n_emitted);
    if (dump_enabled()) {
        const int64_t shape[2] = {out, S};
        dump_host_f32("diar.probs", s.state.probs.data(), static_cast<size_t>(out) * S, shape, 2, "diarize");
    }
    result.probs.assign(s.state.probs.begin(), s.state.probs.begin() + static_cast<ptrdiff_t>(out) * S);
    result.n_frames = out;
    result.n_speakers = S;
    // frame_hop counts samples per output row: 1280 at 16000 Hz gives 80 ms.
    result.frame_ms = static_cast<double>(m.weights.hp.frame_hop) * 1000.0 / m.weights.hp.sample_rate;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::sortformer
