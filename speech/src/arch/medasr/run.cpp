// The single-utterance run of the MedASR family: features, encoder graph, greedy CTC.
#include "arch/medasr/decode.h"
#include "arch/medasr/encoder_graph.h"

#include "core/batch_drivers.h"
#include "core/batch_features.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/session.h"
#include "core/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

namespace murmex::medasr {
namespace {

// Turns audio samples into committed token results, for one utterance or a batch. run computes
// log-mel features, encodes them and decodes greedily; run_batch computes features in parallel and
// passes them to run_batch_encode, which pads them into one tensor, or goes back to run for each
// utterance when a feature step fails. Both paths build their graph through prepare, and input
// tensors can be written only after it, because they have no memory before. The session holds the
// buffers, scheduler and timings that each run overwrites, so one session must not serve two runs
// at once.
constexpr size_t compute_context_bytes = 4194304;

// Context, graph, scheduler and allocation of one encoder pass; the session owns what it creates.
murmex_status prepare(MedAsrSession & s, const MedAsrModel & m, int32_t mel_frames, int32_t batch,
                      bool lengths_differ, EncoderGraph & g) {
    // run leaves this pointing at a tensor of the previous graph. It is cleared before the context
    // is renewed, so that an early return below leaves null and not a stale tensor.
    s.last_encoder_out = nullptr;
    if (!renew_compute_context(s, compute_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "medasr run: compute context allocation failed — out of memory. Split long audio "
            "into shorter segments (see murmex_capabilities.max_audio_ms).");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, mel_frames, m.backend_name.c_str(), batch,
                            lengths_differ);
    // A failed build shows up as null members, not as a status, so these are checked before the
    // scheduler touches the graph.
    if (g.mel_in == nullptr || g.logits_raw == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            ensure_scheduler(s, m.backends, 8192, "medasr run: ggml_backend_sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // The scheduler may still hold the allocation of an earlier pass; ggml wants it reset before
    // another graph is allocated.
    ggml_backend_sched_reset(s.sched);
    // This gives the graph's tensors their backend memory. Uploads made before this point would
    // have nowhere to go.
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "medasr run: encoder graph allocation failed — out of memory. Split long audio "
                              "into shorter segments (see murmex_capabilities.max_audio_ms).");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

// Writes the inputs that do not depend on the audio: positions 0 to T-1, one per encoder frame,
// and the fused batch-norm vectors of each block. The vectors live in host memory with the
// weights, so each newly allocated graph needs them again. Call it after prepare and before the
// compute.
void upload_common(const MedAsrModel & m, const EncoderGraph & g) {
    std::vector<int32_t> positions(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < positions.size(); ++i) {
        positions[i] = static_cast<int32_t>(i);
    }
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
        // The byte count comes from the graph tensor, so the host vector must hold at least that
        // many floats.
        ggml_backend_tensor_set(g.bn_scale[i], m.weights.bn_scale[i].data(), 0, ggml_nbytes(g.bn_scale[i]));
        ggml_backend_tensor_set(g.bn_shift[i], m.weights.bn_shift[i].data(), 0, ggml_nbytes(g.bn_shift[i]));
    }
}

// At 40 ms per encoder frame, 5000 frames give 200.0 seconds.
double seconds_of(const HParams & hp, int32_t frames) {
    return static_cast<double>(frames) * static_cast<double>(ms_per_encoder_frame(hp)) / 1000.0;
}

// Warns without stopping the run. The limit itself is still in range: with max_pos_emb 5000, 5000
// frames pass silently and 5001 warn.
void warn_rope_range(const HParams & hp, int32_t frames) {
    if (frames > hp.max_pos_emb) {
        const double seconds =
            static_cast<double>(frames) * static_cast<double>(ms_per_encoder_frame(hp)) / 1000.0;
        log(MURMEX_LOG_WARN,
            "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
            "trained "
            "on; transcription may be degraded past this point. See murmex_capabilities.max_audio_ms.",
            seconds, frames, hp.max_pos_emb);
    }
}

// Audio shorter than one encoder frame: the subsampling convolutions have nothing to slide over.
murmex_status refuse_short(const HParams & hp, int32_t mel_frames, int n_samples) {
    // Two unpadded convolutions of kernel 3 and stride 2 turn 7 mel frames into 3 and then 1,
    // which passes; 6 become 2 and then 0, which is refused.
    if (mel_frames >= 1 && encoder_frames(hp, mel_frames) >= 1) {
        return MURMEX_STATUS_OK;
    }
    log(MURMEX_LOG_ERROR, "medasr run: input too short (n_samples=%d -> %d mel frames, no encoder frame)",
        n_samples, mel_frames);
    return MURMEX_STATUS_INPUT_TOO_SHORT;
}

// Reads stage tensors back, so it has to follow a successful compute. Returning early spares
// ordinary runs the copies.
void dump_stages(const EncoderGraph & g) {
    if (!dump_enabled()) {
        return;
    }
    dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
    for (ggml_tensor * t : g.block_stages) {
        dump_tensor(ggml_get_name(t), t, "encoder.block.0");
    }
    for (ggml_tensor * t : g.block_outs) {
        dump_tensor(ggml_get_name(t), t, "encoder.block");
    }
    dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    dump_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
}

} // namespace

// Each stage returns its own status on failure, so results are committed only after everything
// before has succeeded. Timings are stored stage by stage: a run refused as too short has already
// set mel_us. The run parameters are not read here.
murmex_status run(murmex_session * session, const float * samples, int n_samples, const murmex_run_params &) {
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The casts do not check the type, so the session and its model must both belong to this
    // family.
    auto & s = *static_cast<MedAsrSession *>(session);
    const auto & m = *static_cast<const MedAsrModel *>(session->model);
    if (m.backends.backends.empty() || m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Asked before any work starts, so an abort that is already pending costs no feature or
    // encoder time.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    const int64_t mel_start = ggml_time_us();
    std::vector<float> mel;
    int32_t mels = 0;
    int32_t frames = 0;
    murmex_status status =
        m.frontend->compute(samples, static_cast<uint64_t>(n_samples), mel, &mels, &frames, s.n_threads, 0);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    // The front end returns one row per mel band, while mel_in wants the bands of one frame side
    // by side, so the matrix is transposed. With 2 bands and 3 frames, band 0 of frame 2 moves
    // from index 2 to index 4.
    s.features.resize(static_cast<size_t>(mels) * static_cast<size_t>(frames));
    for (int32_t t = 0; t < frames; ++t) {
        for (int32_t b = 0; b < mels; ++b) {
            s.features[static_cast<size_t>(t) * mels + b] = mel[static_cast<size_t>(b) * frames + t];
        }
    }
    s.mel_us = ggml_time_us() - mel_start;
    if (const murmex_status short_status = refuse_short(m.hparams, frames, n_samples);
        short_status != MURMEX_STATUS_OK) {
        return short_status;
    }
    // The range counts positions after subsampling, so it is compared with encoder frames and not
    // with mel frames.
    warn_rope_range(m.hparams, encoder_frames(m.hparams, frames));

    EncoderGraph g;
    // One utterance has no padding, so the graph is built without masks and none are uploaded
    // below.
    if ((status = prepare(s, m, frames, 1, false, g)) != MURMEX_STATUS_OK) {
        return status;
    }
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
    dump_tensor("mel.in", g.mel_in, "encoder.mel");
    upload_common(m, g);
    // The session's thread count holds for the single run as for the batch.
    set_backend_threads(s.sched, s.n_threads);
    const int64_t encode_start = ggml_time_us();
    // The call returns once the backends have finished, so encode_us covers the whole computation.
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "medasr: graph_compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - encode_start;
    dump_stages(g);
    if (dump_enabled()) {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        // ggml lists the fastest-varying dimension first, so the two are swapped for a row-major
        // shape: ne = [32, 24] is written as 24 rows of 32.
        const int64_t shape[2] = {g.out_norm->ne[1], g.out_norm->ne[0]};
        dump_host_f32("dec.enc_out", s.enc_out.data(), s.enc_out.size(), shape, 2, "decoder.enc_out");
    }
    // Borrowed from the graph, not copied: it stays usable until the next prepare renews the
    // context.
    s.last_encoder_out = g.logits_raw;

    const int32_t vocab = static_cast<int32_t>(g.logits_raw->ne[0]);
    const int32_t t_enc = static_cast<int32_t>(g.logits_raw->ne[1]);
    // The decoder takes the row width from the tensor but the blank id from the settings, so the
    // two must agree on the vocabulary before decoding.
    if (vocab != m.hparams.vocab_size || t_enc < 1) {
        log(MURMEX_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", vocab, t_enc);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The decode time includes copying the logits out of the backend.
    const int64_t decode_start = ggml_time_us();
    // One row of vocab scores per encoder frame: the score of class k in frame t is at t * vocab +
    // k.
    s.logits.resize(static_cast<size_t>(vocab) * static_cast<size_t>(t_enc));
    ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
    std::vector<int32_t> ids;
    std::vector<int32_t> id_frames;
    greedy_ctc(s.logits.data(), vocab, t_enc, m.hparams.blank_id, ids, id_frames);
    commit_results(s, m.vocab, ids, id_frames);
    s.decode_us = ggml_time_us() - decode_start;
    return MURMEX_STATUS_OK;
}

// Encodes all utterances in one graph, each padded to the longest, then decodes each over its own
// frames. Entry i of features must hold lengths[i] * num_mels values, frame by frame; a longer one
// would run into the next utterance's block.
murmex_status run_batch_encode(MedAsrSession & s, const MedAsrModel & m,
                               const std::vector<std::vector<float>> & features,
                               const std::vector<int> & lengths, int64_t batch_mel_us) {
    const HParams & hp = m.hparams;
    const int n = static_cast<int>(features.size());
    const int32_t mels = hp.num_mels;
    int32_t t_max = 0;
    for (const int t : lengths) {
        t_max = std::max(t_max, t);
    }
    // Equal lengths need no masks: 100 and 100 leave this false, 100 and 80 set it. A batch of one
    // is never masked.
    bool differ = false;
    for (const int t : lengths) {
        differ = differ || t != t_max;
    }
    const size_t per = static_cast<size_t>(t_max) * static_cast<size_t>(mels);
    // Filling with zeros clears the previous run's values and supplies the padding. With 16 bands
    // and lengths 100 and 80, each block has 1600 values; the second utterance fills 1280 of its
    // block and leaves 320 zeros.
    s.features.assign(static_cast<size_t>(n) * per, 0.0f);
    for (int i = 0; i < n; ++i) {
        std::copy(features[static_cast<size_t>(i)].begin(), features[static_cast<size_t>(i)].end(),
                  s.features.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * per));
    }
    // Testing the longest is enough to know that no utterance yields a frame. A shorter one may
    // still come to 0 encoder frames beside a longer one, and is then decoded over no rows.
    if (encoder_frames(hp, t_max) < 1) {
        log(MURMEX_LOG_ERROR, "medasr run_batch: every utterance is too short (%d mel frames, no encoder frame)",
            t_max);
        return MURMEX_STATUS_INPUT_TOO_SHORT;
    }
    EncoderGraph g;
    if (const murmex_status status = prepare(s, m, t_max, n, differ, g); status != MURMEX_STATUS_OK) {
        return status;
    }
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
    upload_common(m, g);
    std::vector<int> enc_lengths(static_cast<size_t>(n));
    int c_max = 0;
    for (int i = 0; i < n; ++i) {
        // Lengths shrink with the subsampling: at kernel 3 and stride 2, mel lengths 100 and 80
        // become 24 and 19, and c_max is 24.
        const int c = encoder_frames(hp, lengths[static_cast<size_t>(i)]);
        enc_lengths[static_cast<size_t>(i)] = c;
        c_max = std::max(c_max, c);
        if (c > hp.max_pos_emb) {
            log(MURMEX_LOG_WARN,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE "
                "range this "
                "model was trained on; transcription may be degraded past this point. See "
                "murmex_capabilities.max_audio_ms.",
                i, seconds_of(hp, c), c, hp.max_pos_emb);
        }
    }
    // The condition must match the flag given to prepare, which decides whether the graph has mask
    // tensors. The two masks have opposite senses: one marks padding, the other valid frames.
    if (differ) {
        upload_key_padding_mask(g.attn_pad_mask, enc_lengths, c_max, n);
        upload_valid_mask(g.conv_pad_mask, enc_lengths, c_max, n);
    }
    set_backend_threads(s.sched, s.n_threads);
    const int64_t encode_start = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "medasr run_batch: graph_compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_us = ggml_time_us() - encode_start;
    s.encode_us = encode_us;
    const int64_t e = hp.hidden;
    const int64_t t_enc = g.logits_raw->ne[1];
    if (dump_enabled()) {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        // Each dump covers the full padded block. With 24 frames of width 32, utterance 1 starts
        // at value 768.
        for (int i = 0; i < n; ++i) {
            const int64_t shape[2] = {t_enc, e};
            const std::string name = "dec.enc_out.b" + std::to_string(i);
            dump_host_f32(name.c_str(), s.enc_out.data() + static_cast<size_t>(i * t_enc * e),
                          static_cast<size_t>(t_enc * e), shape, 2, "decoder.enc_out");
        }
    }
    const int32_t vocab = static_cast<int32_t>(g.logits_raw->ne[0]);
    if (vocab != hp.vocab_size || t_enc < 1) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The session keeps the logits of the whole batch, one block of t_enc * vocab values per
    // utterance, padded frames included.
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits_raw)));
    ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
    const std::vector<float> logits = s.logits; // the decode step reads a copy the driver does not touch
    // The callback gets the rows of utterance i, found by the block size passed here. It captures
    // locals by reference, so it has to finish before this function returns.
    return run_batch_indexed(
        s, n, logits.data(), t_enc * vocab, encode_us, batch_mel_us, [&](int i, const float * rows) {
            const int64_t start = ggml_time_us();
            std::vector<int32_t> ids;
            std::vector<int32_t> id_frames;
            // The utterance's own length ends the decoding, so padded frames add no tokens: 19 of
            // 24 rows in the example above.
            greedy_ctc(rows, vocab, enc_lengths[static_cast<size_t>(i)], hp.blank_id, ids, id_frames);
            commit_results(s, m.vocab, ids, id_frames);
            s.decode_us = ggml_time_us() - start;
            return MURMEX_STATUS_OK;
        });
}

// Tries the joint encoding first. If an utterance is null, empty or fails in the front end, the
// features are dropped and run handles the utterances one at a time, computing them again under
// its own checks.
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 ||
        session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<MedAsrSession *>(session);
    const auto & m = *static_cast<const MedAsrModel *>(session->model);
    if (m.backends.backends.empty() || m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    dump_init();
    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    std::vector<int> lengths(static_cast<size_t>(n), 0);
    const int64_t mel_start = ggml_time_us();
    // Workers share no output: call i writes only features[i] and lengths[i], both sized
    // beforehand, so no lock is needed.
    const bool all = parallel_for(n, s.n_threads, [&](int i) {
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            return false;
        }
        std::vector<float> mel;
        int32_t mels = 0;
        int32_t frames = 0;
        // One thread per call, because the utterances already share out the session's threads; run
        // gives its single call all of them.
        if (m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), mel, &mels, &frames, 1, 0) !=
                MURMEX_STATUS_OK ||
            frames <= 0) {
            return false;
        }
        std::vector<float> & out = features[static_cast<size_t>(i)];
        out.resize(mel.size());
        // The same transposition as in run, done here so that run_batch_encode can copy each
        // utterance as one piece.
        for (int32_t t = 0; t < frames; ++t) {
            for (int32_t b = 0; b < mels; ++b) {
                out[static_cast<size_t>(t) * mels + b] = mel[static_cast<size_t>(b) * frames + t];
            }
        }
        // Above zero for each utterance that reaches the joint path, since frames <= 0 has
        // returned false.
        lengths[static_cast<size_t>(i)] = frames;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_start;
    if (all) {
        return run_batch_encode(s, m, features, lengths, mel_us);
    }
    return run_each_utterance(s, samples, n_samples, n,
                              [&](const float * one, int count) { return run(session, one, count, params); });
}

} // namespace murmex::medasr
