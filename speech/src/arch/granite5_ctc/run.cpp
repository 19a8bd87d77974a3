// The encoder run and the single and batched recognition runs of the Granite Speech 5 CTC family.
#include "arch/granite5_ctc/granite5_ctc.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <vector>

namespace murmex::granite5_ctc {
namespace {

// 16 MiB for the context that holds the encoder graph. The tensor data is placed later by the
// scheduler.
constexpr size_t compute_context_bytes = 16777216;

// Must run after the scheduler has allocated the graph, because ggml_backend_tensor_set writes
// into memory the tensors already own. The size of the feature copy comes from mel_in, so
// s.features has to hold at least that many bytes.
void upload_inputs(const Granite5CtcSession & s, const HParams & hp, const EncoderGraph & g) {
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    const std::vector<int32_t> rows = rel_pos_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    for (const LengthGroup & lg : g.groups) {
        const std::vector<float> pad = block_pad_mask(hp.context_size, lg.length, lg.counts);
        ggml_backend_tensor_set(lg.pad_mask, pad.data(), 0, pad.size() * sizeof(float));
        // Both tensors are optional and null when the graph has no use for them. Allocated graph
        // memory is not cleared, so even the zeros have to be uploaded.
        if (lg.zero_pad != nullptr) {
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(lg.zero_pad)), 0.0f);
            ggml_backend_tensor_set(lg.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
        }
        if (lg.frame_mask != nullptr) {
            const std::vector<float> frames = frame_valid_mask(lg.length, lg.counts);
            ggml_backend_tensor_set(lg.frame_mask, frames.data(), 0, frames.size() * sizeof(float));
        }
    }
}

// Comparing the ops pointer with this family's own table is what makes the static_cast below
// valid, so it has to come first.
bool model_ready(const murmex_session * session) {
    if (session == nullptr || session->model == nullptr || session->model->ops != &ops) {
        return false;
    }
    const auto & m = *static_cast<const Granite5CtcModel *>(session->model);
    return !m.backends.backends.empty() && m.frontend != nullptr;
}

// Widens to 64 bits before multiplying: in 32 bits the product would overflow above 2147483
// samples, about 134 s at 16 kHz. The result is truncated, so 9600 samples at 16000 Hz give 600
// ms, and a rate below 1 gives 0.
int64_t duration_ms(const HParams & hp, int n_samples) {
    return hp.sample_rate < 1 ? 0 : int64_t{n_samples} * 1000 / hp.sample_rate;
}

bool aborted(murmex_session & s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return true;
    }
    return false;
}

} // namespace

// Expects s.features to hold t frames for each utterance already. An empty counts means one
// unpadded utterance. The results stay in g's tensors, which live in the session's compute
// context, so a caller must read them before the next call renews that context.
murmex_status run_encoder(Granite5CtcSession & s, const Granite5CtcModel & m, int32_t t,
                          const std::vector<int32_t> & counts, EncoderGraph & g) {
    if (!survives_subsampling(m.hparams, t)) {
        log(MURMEX_LOG_ERROR, "granite5_ctc run: input too short (%d feature frames give no encoder frame)", t);
        return MURMEX_STATUS_INPUT_TOO_SHORT;
    }
    if (!renew_compute_context(s, compute_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "granite5_ctc: compute context allocation failed \xE2\x80\x94 out of memory. Split long "
            "audio into shorter segments, or use a smaller batch.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, t, counts);
    if (g.graph == nullptr || g.out == nullptr || g.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            ensure_scheduler(s, m.backends, 16384, "granite5_ctc: ggml_backend_sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // The scheduler is kept in the session between runs, so the previous graph's allocations are
    // dropped before this one is placed.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log(MURMEX_LOG_ERROR,
            "granite5_ctc: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long "
            "audio into shorter segments, or use a smaller batch.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    upload_inputs(s, m.hparams, g);
    set_backend_threads(s.sched, s.n_threads);
    // Only the computation is timed; graph building, allocation and uploads are left out of
    // encode_us.
    const int64_t start = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "granite5_ctc: graph_compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - start;
    if (dump_enabled()) {
        for (const auto & [name, tensor] : g.dumps) {
            dump_tensor(name.c_str(), tensor, "encoder");
        }
    }
    return MURMEX_STATUS_OK;
}

// Features go straight into s.features, run_encoder uploads them, and the logits are copied back
// to host memory for decoding. The abort callback is polled once here, before any work starts.
murmex_status run(murmex_session * session, const float * samples, int n_samples, const murmex_run_params &) {
    if (samples == nullptr || n_samples < 1 || !model_ready(session)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<Granite5CtcSession *>(session);
    const auto & m = *static_cast<const Granite5CtcModel *>(session->model);
    const HParams & hp = m.hparams;
    if (aborted(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    const int64_t mel_start = ggml_time_us();
    int32_t t_enc = 0;
    murmex_status status =
        compute_features(*m.frontend, hp, samples, n_samples, s.n_threads, s.features, t_enc);
    if (status != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_ERROR,
            "granite5_ctc run: frontend failed on %d samples (%.2f s) \xE2\x80\x94 the clip is too short to "
            "produce an "
            "encoder frame.",
            n_samples, static_cast<double>(n_samples) / std::max(hp.sample_rate, 1));
        return status;
    }
    s.mel_us = ggml_time_us() - mel_start;
    EncoderGraph g;
    if ((status = run_encoder(s, m, t_enc, {}, g)) != MURMEX_STATUS_OK) {
        return status;
    }
    // ne[0] is the innermost dimension, so the copied logits are consecutive rows of v values, one
    // row per output frame.
    const int32_t v = static_cast<int32_t>(g.logits->ne[0]);
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
    // The duration comes from the sample count, not from the frames, which lose remainders to hops
    // and subsampling. The batched path passes an utterance index where this passes -1.
    decode_logits(s, m, s.logits.data(), g.t_out, v, duration_ms(hp, n_samples), -1);
    return MURMEX_STATUS_OK;
}

// Tries one padded encoder run for the whole batch. If a clip's features or the encoder fail, the
// utterances go through run one at a time instead.
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (samples == nullptr || n_samples == nullptr || n < 1 || !model_ready(session)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<Granite5CtcSession *>(session);
    const auto & m = *static_cast<const Granite5CtcModel *>(session->model);
    const HParams & hp = m.hparams;
    dump_init();
    const int threads = s.n_threads > 0 ? s.n_threads : resolve_thread_count(8);
    // Threads are split between utterances first: 8 threads for 3 clips give 3 workers with 2
    // threads each, and 4 threads for 10 clips give 4 workers with 1 each.
    const int workers = std::max(1, std::min(threads, n));
    const int per_utterance = std::max(1, threads / workers);
    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    std::vector<int32_t> counts(static_cast<size_t>(n), 0);
    const int64_t mel_start = ggml_time_us();
    // Each call writes only to slot i of features and counts, so the workers need no lock.
    const bool all = parallel_for(n, workers, [&](int i) {
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            return false;
        }
        int32_t t = 0;
        if (compute_features(*m.frontend, hp, samples[i], n_samples[i], per_utterance,
                             features[static_cast<size_t>(i)], t) != MURMEX_STATUS_OK ||
            t <= 0) {
            return false;
        }
        counts[static_cast<size_t>(i)] = t;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_start;
    if (all) {
        const int32_t t_max = *std::max_element(counts.begin(), counts.end());
        const size_t per = static_cast<size_t>(t_max) * static_cast<size_t>(hp.input_dim);
        // Every utterance gets t_max frames, and the zero fill leaves the tail of a shorter one as
        // padding. With input_dim 64 and counts 30 and 25, per is 1920: the second clip starts at
        // 1920, fills 1600 values and keeps 320 zeros.
        s.features.assign(static_cast<size_t>(n) * per, 0.0f);
        for (size_t i = 0; i < features.size(); ++i) {
            std::copy(features[i].begin(), features[i].end(),
                      s.features.begin() + static_cast<std::ptrdiff_t>(i * per));
        }
        EncoderGraph g;
        if (run_encoder(s, m, t_max, counts, g) == MURMEX_STATUS_OK) {
            const int32_t v = static_cast<int32_t>(g.logits->ne[0]);
            s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
            // Short utterances also occupy t_out rows in the logits, so the step from one to the
            // next is the same for all.
            const int64_t stride = int64_t{v} * g.t_out;
            return run_batch_indexed(
                s, n, s.logits.data(), stride, s.encode_us, mel_us, [&](int i, const float * rows) {
                    // Rows past the utterance's own output count come from padding and must not be
                    // decoded into tokens.
                    const int32_t frames = std::min(g.t_out, g.out_counts[static_cast<size_t>(i)]);
                    decode_logits(s, m, rows, frames, v, duration_ms(hp, n_samples[i]), i);
                    return MURMEX_STATUS_OK;
                });
        }
        s.batch_results.clear();
    }
    // Repeats feature extraction for every clip, but needs a smaller graph per run.
    return run_each_utterance(s, samples, n_samples, n,
                              [&](const float * one, int count) { return run(session, one, count, params); });
}

} // namespace murmex::granite5_ctc
