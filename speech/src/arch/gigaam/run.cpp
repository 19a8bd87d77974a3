// The single and batch runs of the GigaAM family: front end, one encoder graph, host decoding.
#include "arch/gigaam/decode.h"
#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/frontend.h"
#include "arch/gigaam/run.h"

#include "core/batch_drivers.h"
#include "core/batch_features.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace murmex::gigaam {
namespace {

// Transcribes one clip or a batch: log-mel features, one pass of the encoder graph, then decoding
// through decode_encoded. Both paths call prepare, which builds and allocates a graph for the
// given frame count; only then can mel, positions and masks be uploaded, and all of them must be
// in place before compute_graph. run_batch computes features in parallel and uses one shared graph
// if every utterance gave features, otherwise it calls run for each. Features, encoder rows and
// timings live in the session, so two runs must not use one session at the same time.
constexpr size_t compute_context_bytes = 0x400000;
constexpr int32_t run_default_threads = 8;

// Only warns; the run goes on. 480000 samples at 16000 Hz give 30000 ms, printed as 30.0 s. The 25
// s in the message is written out by hand and does not follow max_audio_ms.
void warn_long_audio(const GigaamModel & m, int64_t n_samples) {
    // read_frontend accepts a sample rate of 0, which would divide by zero below.
    if (m.hparams.sample_rate <= 0) {
        return;
    }
    const uint64_t ms = static_cast<uint64_t>(n_samples) * 1000u / static_cast<uint64_t>(m.hparams.sample_rate);
    if (ms > static_cast<uint64_t>(max_audio_ms)) {
        log(MURMEX_LOG_WARN,
            "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may "
            "be degraded. Split long audio into <=%d s segments. See murmex_capabilities.max_audio_ms.",
            static_cast<double>(ms) / 1000.0, 25, 25);
    }
}

// Context, graph, scheduler and allocation of one encoder pass; the session owns what it creates.
murmex_status prepare(GigaamSession & s, const GigaamModel & m, int32_t mel_frames, int32_t batch,
                      bool padded, EncoderGraph & g) {
    // Points at a tensor of the previous pass, whose context is replaced by the next call, so it
    // has to be cleared first, and stays null if a later step fails.
    s.last_encoder_out = nullptr;
    if (!renew_compute_context(s, compute_context_bytes)) {
        log(MURMEX_LOG_ERROR, "gigaam run: compute context allocation failed — out of memory. Split long audio "
                              "into shorter segments (see murmex_capabilities.max_audio_ms).");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The tensors in g live in s.compute_ctx and are valid only until the next prepare on this
    // session.
    g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, mel_frames, m.backend_name.c_str(), batch,
                            padded);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            ensure_scheduler(s, m.backends, 8192, "gigaam run: ggml_backend_sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // The scheduler still holds the assignments of the previous graph; ggml wants them reset
    // before another graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "gigaam run: encoder graph allocation failed — out of memory. Split long audio "
                              "into shorter segments (see murmex_capabilities.max_audio_ms).");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

// Writes 0, 1, 2 and so on up to the tensor's length. The graph must be allocated by then, since a
// tensor has no memory to write to before that.
void upload_positions(const EncoderGraph & g) {
    if (g.positions == nullptr) {
        return;
    }
    std::vector<int32_t> positions(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < positions.size(); ++i) {
        positions[i] = static_cast<int32_t>(i);
    }
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
}

void dump_single(const EncoderGraph & g) {
    if (!dump_enabled()) {
        return;
    }
    dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    // A set after_attn is taken to mean that the other two tensors of block 0 are set as well.
    if (g.after_attn != nullptr) {
        dump_tensor("enc.block.0.after_attn", g.after_attn, "encoder.block.0");
        dump_tensor("enc.block.0.after_conv", g.after_conv, "encoder.block.0");
        dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    }
    char name[48];
    if (g.mid_index >= 0 && g.mid_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.mid_index);
        dump_tensor(name, g.mid_out, "encoder.block.mid");
    }
    if (g.last_index >= 0 && g.last_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.last_index);
        dump_tensor(name, g.last_out, "encoder.block.last");
    }
    dump_tensor("enc.out", g.output, "encoder.out");
}

} // namespace

// Each utterance fills one row of len values, starting at i * len. For 10 mel frames stage 1 keeps
// (10 - 1) / 2 + 1 = 5 valid frames and stage 2 keeps (10 - 1) / 4 + 1 = 3, the same as halving
// twice.
void upload_stage_mask(int32_t n, const std::vector<int32_t> & frames, ggml_tensor * mask, int32_t stage) {
    if (mask == nullptr) {
        return;
    }
    const int64_t len = mask->ne[0];
    std::vector<float> values(static_cast<size_t>(n) * static_cast<size_t>(len), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t f = frames[static_cast<size_t>(i)];
        // The cap at len keeps the fill from running into the next utterance's row.
        const int64_t valid = std::min(stage == 1 ? (f - 1) / 2 + 1 : (f - 1) / 4 + 1, len);
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * len), std::max<int64_t>(valid, 0), 1.0f);
    }
    ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
}

// The run parameters are not used, and the outcome is left in the session. run_batch also comes
// here, once per utterance, when it cannot use a shared graph.
murmex_status run(murmex_session * session, const float * samples, int n_samples, const murmex_run_params &) {
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<GigaamSession *>(session);
    const auto & m = *static_cast<const GigaamModel *>(session->model);
    if (m.backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Asked before the front end starts, so an abort that is already requested costs no work.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    warn_long_audio(m, n_samples);
    const int64_t mel_start = ggml_time_us();
    int32_t frames = 0;
    murmex_status status = compute_log_mel(m.frontend, samples, n_samples, s.features, &frames, s.n_threads);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    s.mel_us = ggml_time_us() - mel_start;
    if (dump_enabled()) {
        const int64_t shape[2] = {m.hparams.num_mels, frames};
        dump_host_f32("frontend.mel.out", s.features.data(), s.features.size(), shape, 2, "frontend.mel");
    }
    if (frames < 1) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    EncoderGraph g;
    // One clip has no padding, so the graph is built with padded false and no masks are uploaded.
    if ((status = prepare(s, m, frames, 1, false, g)) != MURMEX_STATUS_OK) {
        return status;
    }
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    upload_positions(g);
    // The session's thread count holds for the single run as it does for the batch.
    set_backend_threads(s.sched, s.n_threads);
    const int64_t encode_start = ggml_time_us();
    if (compute_graph(s.sched, g.graph, "gigaam.encoder") != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "gigaam: graph_compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - encode_start;
    dump_single(g);
    // Set only after a successful compute, so it never refers to an output that was not
    // calculated.
    s.last_encoder_out = g.output;
    if (g.encoded == nullptr) {
        log(MURMEX_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // ne[0] is the fastest-running dimension, so s.encoded holds t_enc rows of d adjacent floats,
    // one row per encoder frame.
    const int32_t d = static_cast<int32_t>(g.encoded->ne[0]);
    const int32_t t_enc = static_cast<int32_t>(g.encoded->ne[1]);
    s.encoded.resize(static_cast<size_t>(d) * static_cast<size_t>(t_enc));
    ggml_backend_tensor_get(g.encoded, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
    if (m.hparams.head_kind == head_rnnt && dump_enabled()) {
        const int64_t shape[2] = {t_enc, d};
        dump_host_f32("rnnt.encoded", s.encoded.data(), s.encoded.size(), shape, 2, "decoder.rnnt.encoded");
    }
    // The -1 stands where the batch run passes the utterance's index.
    return decode_encoded(s, m, s.encoded.data(), t_enc, d, -1);
}

// Expects one frame count per feature vector and t_max as the largest of them. The session is left
// with the encoder rows of the whole batch in s.encoded, one block of d * t_enc floats per
// utterance, padding included.
murmex_status run_batch_encode(GigaamSession & s, const GigaamModel & m,
                               const std::vector<std::vector<float>> & features,
                               const std::vector<int32_t> & frames, int32_t num_mels, int32_t t_max,
                               int64_t frontend_us) {
    const int n = static_cast<int>(features.size());
    bool padded = false;
    for (const int32_t f : frames) {
        // Frame counts of 100 and 100 need no masks; 100 and 80 do.
        padded = padded || f != t_max;
    }
    const std::vector<int> lengths(frames.begin(), frames.end());
    pack_batch_features(s.features, features, lengths, num_mels, t_max);
    EncoderGraph g;
    if (const murmex_status status = prepare(s, m, t_max, n, padded, g); status != MURMEX_STATUS_OK) {
        return status;
    }
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
    ggml_tensor * e = g.encoded;
    if (e == nullptr || e->ne[0] < 1 || e->ne[1] < 1) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t d = static_cast<int32_t>(e->ne[0]);
    const int32_t t_enc = static_cast<int32_t>(e->ne[1]);
    // Without padding every utterance fills all t_enc frames, so this value stands.
    std::vector<int> enc_lengths(static_cast<size_t>(n), t_enc);
    if (padded) {
        for (int i = 0; i < n; ++i) {
            // The same rule as stage 2 in upload_stage_mask; the two must stay in step. With t_max
            // 100 giving t_enc 25, an utterance of 80 mel frames has (80 - 1) / 4 + 1 = 20 valid
            // encoder frames.
            enc_lengths[static_cast<size_t>(i)] = std::min((frames[static_cast<size_t>(i)] - 1) / 4 + 1, t_enc);
        }
        upload_key_padding_mask(g.attn_pad_mask, enc_lengths, t_enc, n);
        upload_valid_mask(g.conv_pad_mask, enc_lengths, t_enc, n);
        upload_stage_mask(n, frames, g.mask_s1, 1);
        upload_stage_mask(n, frames, g.mask_s2, 2);
    }
    upload_positions(g);
    set_backend_threads(s.sched, s.n_threads);
    const int64_t encode_start = ggml_time_us();
    if (compute_graph(s.sched, g.graph, "gigaam.encoder.batch") != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "gigaam run_batch: graph_compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_us = ggml_time_us() - encode_start;
    s.encode_us = encode_us;
    s.last_encoder_out = g.output;
    const size_t stride = static_cast<size_t>(d) * static_cast<size_t>(t_enc);
    s.encoded.resize(stride * static_cast<size_t>(n));
    ggml_backend_tensor_get(e, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
    // The driver clears the session result before each utterance; the rows stay in a copy of their own.
    const std::vector<float> rows = s.encoded;
    return run_batch_indexed(s, n, rows.data(), static_cast<int64_t>(stride), encode_us, frontend_us,
                             [&](int i, const float * utterance) {
                                 // Passing the utterance's own length keeps the decoder off the
                                 // padding frames at the end of its block.
                                 return decode_encoded(s, m, utterance, enc_lengths[static_cast<size_t>(i)], d, i);
                             });
}

murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<GigaamSession *>(session);
    const auto & m = *static_cast<const GigaamModel *>(session->model);
    if (m.backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    dump_init();
    const int32_t t = s.n_threads > 0 ? s.n_threads : resolve_thread_count(run_default_threads);
    // Threads are shared out between utterances first and within them second: 8 threads and 3
    // utterances give 3 workers with 2 threads each, 8 threads and 12 utterances give 8 workers
    // with 1 each. Both values are held at 1 or more.
    const int32_t parallel = std::max(1, std::min(t, n));
    const int32_t per_utterance = std::max(1, t / parallel);
    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    std::vector<int32_t> frames(static_cast<size_t>(n), 0);
    const int64_t frontend_start = ggml_time_us();
    // Each call writes only to its own index in vectors sized beforehand, so the workers need no
    // lock. A single false is enough to give up the shared graph.
    const bool all = parallel_for(n, parallel, [&](int i) {
        if (samples[i] == nullptr || n_samples[i] < 1) {
            return false;
        }
        int32_t f = 0;
        if (compute_log_mel(m.frontend, samples[i], n_samples[i], features[static_cast<size_t>(i)], &f,
                            per_utterance) != MURMEX_STATUS_OK ||
            f < 1) {
            return false;
        }
        frames[static_cast<size_t>(i)] = f;
        return true;
    });
    const int64_t frontend_us = ggml_time_us() - frontend_start;
    if (all) {
        for (int i = 0; i < n; ++i) {
            // Done only on this path, because run gives the warning itself on the other.
            warn_long_audio(m, n_samples[i]);
        }
        // n is at least 1 and every count is at least 1 here, so there is a maximum to take and (f
        // - 1) in the length formulas cannot go negative.
        const int32_t t_max = *std::max_element(frames.begin(), frames.end());
        return run_batch_encode(s, m, features, frames, m.hparams.num_mels, t_max, frontend_us);
    }
    // The features computed above are not reused: run computes them again, and each utterance
    // succeeds or fails in its own call.
    return run_each_utterance(s, samples, n_samples, n,
                              [&](const float * one, int count) { return run(session, one, count, params); });
}

} // namespace murmex::gigaam
