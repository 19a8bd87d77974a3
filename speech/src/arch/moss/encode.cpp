// The audio stage of a run: the utterance in fixed chunks through the front end and the encoder, the frames
// that cover real audio kept, then merged and projected by the adaptor; and the compute plumbing the runs
// share.
#include "arch/moss/log_fail.h"
#include "arch/moss/model.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>

namespace murmex::moss {
namespace {

// Graph size the scheduler is created for. It equals the node limit of the decoder's prefill
// graphs, so raising that limit requires raising this one too.
constexpr size_t scheduler_nodes = 16384;
// Room for tensor and graph descriptions only, in MiB; the tensor data lives in buffers owned by
// the scheduler.
constexpr size_t encoder_context_mib = 16;

} // namespace

// Polls the caller's callback, where any nonzero answer means stop. The answer is recorded in
// session.aborted, which this function sets but does not clear. Without a callback the result is
// false.
bool abort_requested(murmex_session & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

// Gives the session a new, empty context for the next graph. Freeing the old one invalidates every
// tensor and graph pointer built in it, so results must be copied out before the next call.
murmex_status reset_compute_context(MossSession & session, size_t mib) {
    if (session.compute_ctx != nullptr) {
        ggml_free(session.compute_ctx);
        session.compute_ctx = nullptr;
    }
    // mib << 20 converts to bytes: 16 becomes 16777216. The final true is no_alloc, so tensors
    // created here have no data until the scheduler allocates the graph.
    ggml_init_params params{mib << 20, nullptr, true};
    session.compute_ctx = ggml_init(params);
    return session.compute_ctx != nullptr ? MURMEX_STATUS_OK : MURMEX_STATUS_OUT_OF_MEMORY;
}

// Creates the scheduler on first use and keeps it for the later runs of the session. It must have
// succeeded before encode_chunk or run_adaptor, which use session.sched without a check.
murmex_status ensure_scheduler(MossSession & session, const MossModel & model) {
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    // The ggml call takes a pointer to non-const backends, while the model is passed as const,
    // hence the cast.
    auto & list = const_cast<MossModel &>(model).backends.backends;
    session.sched =
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), scheduler_nodes, false, true);
    return session.sched != nullptr ? MURMEX_STATUS_OK : MURMEX_STATUS_BACKEND_ERROR;
}

// A positive n_ctx can lower the model's limit but not raise it; zero or a negative value selects
// the limit itself. With a limit of 8192, n_ctx = 4096 gives 4096 and n_ctx = 10000 gives 8192.
int32_t context_length(const MossSession & session, const MossModel & model) {
    const int32_t limit = model.hparams.max_position_embeddings;
    return session.n_ctx > 0 ? std::min(session.n_ctx, limit) : limit;
}

// Runs the encoder on one chunk and replaces the contents of frames with its output, enc_d_model
// floats per frame, frame after frame. mel must hold num_mel_bins × n_frames floats, since the
// upload size comes from the input tensor and not from the caller.
murmex_status encode_chunk(MossSession & session, const MossModel & model, const float * mel, int n_frames,
                           bool dump, std::vector<float> & frames, int64_t & encode_us) {
    const MossHParams & hp = model.hparams;
    if (const murmex_status s = reset_compute_context(session, encoder_context_mib); s != MURMEX_STATUS_OK) {
        return s;
    }
    const EncoderGraph g =
        build_encoder_graph(session.compute_ctx, model.weights, hp, n_frames, session.encoder_use_flash != 0);
    if (g.graph == nullptr || g.out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler still holds the allocation of the previous graph; it has to be reset before
    // another one can be allocated.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The upload must follow the allocation, because the input tensor has no buffer before it.
    ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
    set_backend_threads(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "moss encode: encoder graph compute failed");
    }
    // Added to, not assigned, so the chunks and the adaptor sum up in one figure. Building,
    // allocating and copying are left out.
    encode_us += ggml_time_us() - start;
    if (dump) {
        dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
        dump_tensor("enc.block.0.out", g.block_first, "enc.block.0");
        // With a single block both fields point to the same tensor, which has just been dumped.
        if (g.block_last != g.block_first) {
            dump_tensor(ggml_get_name(g.block_last), g.block_last, "enc.block.last");
        }
        dump_tensor("enc.ln_post.out", g.final_norm, "enc.ln_post");
    }
    frames.resize(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, frames.data(), 0, ggml_nbytes(g.out));
    return MURMEX_STATUS_OK;
}

// Runs the adaptor once over the kept frames of all chunks. It replaces the context and the
// scheduler's allocation, so the encoder's output must already be in host memory, as it is in
// frames.
murmex_status run_adaptor(MossSession & session, const MossModel & model, const std::vector<float> & frames,
                          int t_trim, bool dump, std::vector<float> & out, int64_t & encode_us) {
    const MossHParams & hp = model.hparams;
    if (const murmex_status s = reset_compute_context(session, encoder_context_mib); s != MURMEX_STATUS_OK) {
        return s;
    }
    const AdaptorGraph g = build_adaptor_graph(session.compute_ctx, model.weights, hp, t_trim);
    if (g.graph == nullptr || g.out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The upload below reads as many floats as merge_in holds, that is enc_d_model × t_trim, so a
    // shorter vector would be read past its end.
    if (frames.size() < static_cast<size_t>(ggml_nelements(g.merge_in))) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.merge_in, frames.data(), 0, ggml_nbytes(g.merge_in));
    set_backend_threads(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "moss encode: adaptor graph compute failed");
    }
    encode_us += ggml_time_us() - start;
    if (dump) {
        dump_tensor("enc.merge.out", g.merged, "enc.merge");
        dump_tensor("enc.adaptor.out", g.out, "enc.adaptor");
    }
    out.resize(static_cast<size_t>(g.t_enc) * static_cast<size_t>(hp.hidden_size));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    return MURMEX_STATUS_OK;
}

// Drives the audio stage from samples to embeddings. out and t_enc are written only after
// everything has succeeded, whereas mel_us and encode_us grow along the way and may have changed
// when an error is returned.
murmex_status encode(MossSession & session, const MossModel & model, const float * samples, int64_t n_samples,
                     bool dump, std::vector<float> & out, int32_t & t_enc, int64_t & mel_us, int64_t & encode_us) {
    const MossHParams & hp = model.hparams;
    const int64_t chunk = chunk_samples(hp);
    if (const murmex_status s = ensure_scheduler(session, model); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (n_samples < 1 || samples == nullptr || chunk < 1) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "moss encode: bad T_trim_total=%d", 0);
    }
    // Encoder dumps are taken for the first chunk alone, so later chunks do not repeat the same
    // names; the adaptor, which runs once, dumps for the whole utterance.
    const bool dumping = dump && dump_enabled();
    const size_t d_model = static_cast<size_t>(hp.enc_d_model);
    std::vector<float> padded(static_cast<size_t>(chunk));
    std::vector<float> frames;
    std::vector<float> kept;
    int64_t t_trim_total = 0;
    for (int64_t first = 0; first < n_samples; first += chunk) {
        // The last chunk may be short: with a chunk of 100 and 250 samples the lengths are 100,
        // 100 and 50.
        const int64_t real_len = std::min(chunk, n_samples - first);
        const int64_t keep = audio_tokens_for_samples(hp, real_len);
        if (keep < 1) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "moss encode: degenerate token_len for chunk (real_len=%lld)",
                            static_cast<long long>(real_len));
        }
        // The buffer is shared by all chunks. Without the clearing, a short last chunk would be
        // followed by samples left from the one before.
        std::fill(padded.begin(), padded.end(), 0.0f);
        std::copy_n(samples + first, real_len, padded.begin());
        int32_t mels = 0;
        int32_t n_frames = 0;
        const int64_t mel_start = ggml_time_us();
        if (const murmex_status s = model.frontend->compute(padded.data(), padded.size(), session.mel, &mels,
                                                            &n_frames, session.n_threads, 0);
            s != MURMEX_STATUS_OK) {
            return log_fail(s, "moss encode: mel compute failed (%s)", murmex_status_string(s));
        }
        mel_us += ggml_time_us() - mel_start;
        // The encoder input holds num_mel_bins rows; the load made the front end's count equal.
        if (mels != hp.num_mel_bins) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "moss encode: front end gave %d mels, encoder takes %d",
                            mels, hp.num_mel_bins);
        }
        const bool first_chunk = first == 0;
        if (dumping && first_chunk) {
            const int64_t shape[2] = {hp.num_mel_bins, n_frames};
            dump_host_f32("enc.mel.in", session.mel.data(), session.mel.size(), shape, 2, "frontend.mel.norm");
        }
        if (const murmex_status s =
                encode_chunk(session, model, session.mel.data(), n_frames, dumping && first_chunk, frames, encode_us);
            s != MURMEX_STATUS_OK) {
            return s;
        }
        const int64_t t_whisper = static_cast<int64_t>(frames.size() / d_model);
        // Each audio token is made of audio_merge_size frames, so 3 tokens with a merge size of 4
        // keep 12 frames. The rest of the encoder's output comes from padding and is dropped.
        const int64_t keep_frames = keep * hp.audio_merge_size;
        if (t_whisper < keep_frames) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "moss encode: keep_cols=%lld > T_whisper=%lld",
                            static_cast<long long>(keep_frames), static_cast<long long>(t_whisper));
        }
        // Frames are stored one after another, so the kept ones form a prefix of keep_frames ×
        // enc_d_model floats. Appending them joins the chunks without a gap.
        kept.insert(kept.end(), frames.begin(), frames.begin() + static_cast<ptrdiff_t>(keep_frames * hp.enc_d_model));
        t_trim_total += keep_frames;
    }
    // Each chunk adds a multiple of the merge size, so the sum divides evenly and no token mixes
    // frames of two chunks. The upper limit is checked before the count is narrowed to int.
    if (t_trim_total < 1 || t_trim_total % hp.audio_merge_size != 0 || t_trim_total > count_limit) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "moss encode: bad T_trim_total=%lld",
                        static_cast<long long>(t_trim_total));
    }
    std::vector<float> embeddings;
    if (const murmex_status s =
            run_adaptor(session, model, kept, static_cast<int>(t_trim_total), dumping, embeddings, encode_us);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    out = std::move(embeddings);
    t_enc = static_cast<int32_t>(t_trim_total / hp.audio_merge_size);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moss
