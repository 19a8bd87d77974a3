/*
 * Estimates speaker activity by running a mel spectrogram through the network in chunks, with a
 * bounded memory of earlier frames. For each chunk one graph subsamples the mel slice into
 * embeddings; a second runs the encoder and head over speaker cache, FIFO and chunk together, in
 * that row order. update_memory reads the predictions by the same order, emits the chunk's new
 * rows and moves old frames from the FIFO to the cache, which is compressed when it outgrows its
 * limit. DiarizerState carries all this between chunks.
 */
#include "arch/sortformer/sortformer.h"

#include "blocks/fastconformer_encoder.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/session.h"
#include "core/threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace murmex::sortformer {

namespace {

constexpr size_t chunk_ctx_bytes = 33554432;
constexpr int graph_nodes = 8192;

// Leaves the dump stage on each way out of a chunk: normal end, continue or error return.
struct StagePop {
    ~StagePop() { dump_pop_stage(); }
};

// silence_mean gets E zeros because update_memory updates it in place by index. The chunk buffers
// are left alone, since each pass resizes or refills them.
void reset(DiarizerState & st, int E) {
    st.cache_emb.clear();
    st.cache_preds.clear();
    st.fifo_emb.clear();
    st.fifo_preds.clear();
    st.probs.clear();
    st.n_cache = st.n_fifo = st.n_emitted = st.n_compressions = 0;
    st.n_silence = 0;
    st.cache_preds_valid = 0;
    st.silence_mean.assign(static_cast<size_t>(E), 0.0f);
}

// n_values counts single values, not rows. The source must not lie inside the target vector, whose
// storage may move on insertion.
template <typename T> void append_rows(std::vector<T> & to, const T * from, size_t n_values) {
    to.insert(to.end(), from, from + n_values);
}

// The FIFO and speaker-cache update after one chunk; P holds the predictions of cache, FIFO and chunk rows.
void update_memory(DiarizerState & st, const StreamConfig & cfg, int S, int E, int lc, int w,
                   std::vector<int32_t> * kept) {
    const size_t s = static_cast<size_t>(S);
    const size_t e = static_cast<size_t>(E);
    const float * P = st.chunk_out.data();
    const int c = st.n_cache;
    const int q = st.n_fifo;
    // The FIFO rows were predicted again in this pass with newer audio beside them, so their old
    // predictions are replaced.
    st.fifo_preds.assign(P + c * s, P + (c + q) * s);
    // New rows start after cache, FIFO and left context: with 188 cached, 40 queued and lc = 1 the
    // first is row 229. Left-context rows were emitted by the chunk before, and right-context rows
    // are left to the next.
    const float * N = P + static_cast<size_t>(c + q + lc) * s;
    append_rows(st.fifo_emb, st.chunk_emb.data() + static_cast<size_t>(lc) * e, static_cast<size_t>(w) * e);
    append_rows(st.fifo_preds, N, static_cast<size_t>(w) * s);
    st.n_fifo = q + w;

    if (st.n_fifo > cfg.fifo_len) {
        // At least update_period frames leave together if that many are queued, so overflows come
        // less often: 50 frames with fifo_len 40 and period 30 pop 30 and leave 20. The outer min
        // caps the pop at what is queued.
        const int pop = std::min(st.n_fifo, std::max(st.n_fifo - cfg.fifo_len, cfg.update_period));
        const float * pe = st.fifo_emb.data();
        const float * pp = st.fifo_preds.data();
        // Popped frames whose speaker probabilities are all low feed the silence embedding.
        std::vector<double> sum(e, 0.0);
        uint64_t silent = 0;
        for (int t = 0; t < pop; ++t) {
            float total = 0.0f;
            for (size_t k = 0; k < s; ++k) {
                total += pp[t * s + k];
            }
            // Four speakers at 0.04 sum to 0.16 and count as silence under a threshold of 0.2; at
            // 0.06 they sum to 0.24 and do not.
            if (total < cfg.silence_sum_threshold) {
                ++silent;
                for (size_t k = 0; k < e; ++k) {
                    sum[k] += pe[t * e + k];
                }
            }
        }
        if (silent > 0) {
            const uint64_t m = st.n_silence + silent;
            for (size_t k = 0; k < e; ++k) {
                // Running mean weighted by frame counts: 10 frames averaging 0.5 plus two summing
                // to 1.6 give 6.6 / 12 = 0.55. n_silence has to keep its old value until the loop
                // ends.
                st.silence_mean[k] = static_cast<float>(
                    (sum[k] + static_cast<double>(st.silence_mean[k]) * static_cast<double>(st.n_silence)) /
                    static_cast<double>(std::max<uint64_t>(m, 1)));
            }
            st.n_silence = m;
        }
        // pe and pp point into the FIFO, so the popped rows are copied out before the erasures
        // below shift the rest to the front.
        append_rows(st.cache_emb, pe, static_cast<size_t>(pop) * e);
        std::vector<float> popped_preds(pp, pp + static_cast<size_t>(pop) * s);
        st.fifo_emb.erase(st.fifo_emb.begin(), st.fifo_emb.begin() + static_cast<ptrdiff_t>(pop * e));
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<ptrdiff_t>(pop * s));
        st.n_fifo -= pop;
        st.n_cache += pop;
        if (st.cache_preds_valid) {
            append_rows(st.cache_preds, popped_preds.data(), popped_preds.size());
        }
        if (st.n_cache > cfg.spkcache_len) {
            // Until the first compression the cache's predictions are not stored. They are then
            // taken from this pass: c rows of P for the older frames plus the popped ones, which
            // makes n_cache rows. From then on the stored rows are extended with each pop instead
            // of being read afresh from P.
            if (!st.cache_preds_valid) {
                st.cache_preds.assign(P, P + static_cast<size_t>(c) * s);
                append_rows(st.cache_preds, popped_preds.data(), popped_preds.size());
                st.cache_preds_valid = 1;
            }
            compress_speaker_cache(st, cfg, S, E, kept);
        }
    }
    append_rows(st.probs, N, static_cast<size_t>(w) * s);
    st.n_emitted += w;
}

// One step through the spectrogram; begin and end include the context, while next is where the
// following step starts.
struct Chunk {
    int begin = 0; // mel frames
    int end = 0;
    int lc = 0; // encoder frames
    int rc = 0;
    int drop = 0;
    int next = 0;
};

Chunk next_chunk(const StreamConfig & cfg, int R, int T, int p, int index) {
    Chunk c;
    // Plain chunking. With R = 8, chunk_len 188, contexts of 1 and T = 4000, the second chunk has
    // p = 1504 and reads 1496 to 3016, with lc = rc = 1 and next = 3008. The first chunk has no
    // left context and the last no right one, as both are cut at the recording's edges.
    if (cfg.first_chunk_frames < 1) {
        const int lcm = std::min(p, R * cfg.left_context);
        const int e = static_cast<int>(std::min<int64_t>(T, p + int64_t{R} * cfg.chunk_len));
        const int rcm = static_cast<int>(std::min<int64_t>(T - e, int64_t{R} * cfg.right_context));
        c.begin = p - lcm;
        c.end = e + rcm;
        c.lc = (lcm + R / 2) / R;
        c.rc = (rcm + R - 1) / R;
        c.next = e;
    } else if (index == 0) {
        c.begin = 0;
        c.end = std::min(T, cfg.first_chunk_frames);
        c.next = c.end;
    } else {
        // With p = 100, an overlap of 9, chunk_len 14 and R = 8 this reads mel frames 91 to 212,
        // if the recording is that long. The main loop then removes the first drop_frames encoder
        // frames.
        c.begin = std::max(0, p - cfg.chunk_overlap_frames);
        c.end = static_cast<int>(std::min<int64_t>(T, p + int64_t{R} * cfg.chunk_len));
        c.drop = cfg.drop_frames;
        c.next = c.end;
    }
    return c;
}

} // namespace

DiarizerState::~DiarizerState() {
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
}

murmex_status stream_diarize(DiarizerState & st, const SortformerWeights & w, const char * backend_name,
                             ggml_backend_sched_t sched, int n_threads, const StreamConfig & cfg,
                             const float * mel, int n_mels, int n_frames, SessionCore * session) {
    // An empty tracer tests false, so the loop collects no kept list and makes no callback.
    return stream_diarize_traced(st, w, backend_name, sched, n_threads, cfg, mel, n_mels, n_frames, session, {});
}

murmex_status stream_diarize_traced(DiarizerState & st, const SortformerWeights & w, const char * backend_name,
                                    ggml_backend_sched_t sched, int n_threads, const StreamConfig & cfg,
                                    const float * mel, int n_mels, int n_frames, SessionCore * session,
                                    const ChunkTracer & tracer) {
    const int R = w.fc.subsampling_factor;
    const int E = w.hp.enc_d_model;
    const int S = w.hp.max_speakers;
    if (R < 1 || mel == nullptr || sched == nullptr || cfg.chunk_len < 1) {
        log(MURMEX_LOG_ERROR,
            "sortformer streaming: invalid arguments (subsampling %d, mel %s, scheduler %s, "
            "chunk_len %d)",
            R, mel ? "set" : "null", sched ? "set" : "null", cfg.chunk_len);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // A refusal below this line leaves an empty state; the argument test above leaves the rows of
    // the last run in place.
    reset(st, E);
    if (cfg.first_chunk_frames >= 1 && (cfg.left_context != 0 || cfg.right_context != 0)) {
        log(MURMEX_LOG_ERROR, "sortformer streaming: a first-chunk length excludes left and right contexts");
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (check_stream_config(cfg, S, "stream configuration") != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (n_mels != w.hp.num_mels || n_frames < 0) {
        log(MURMEX_LOG_ERROR, "sortformer streaming: %d mel bins x %d frames, the model takes %d bins",
            n_mels, n_frames, w.hp.num_mels);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (n_frames == 0) {
        return MURMEX_STATUS_OK;
    }
    // Later chunks reread this many mel frames before their start; more than the first chunk holds would
    // read before the recording.
    if (cfg.first_chunk_frames >= 1 && cfg.chunk_overlap_frames > cfg.first_chunk_frames) {
        log(MURMEX_LOG_ERROR,
            "sortformer streaming: pre-encode cache of %d mel frames exceeds the first chunk of %d frames",
            cfg.chunk_overlap_frames, cfg.first_chunk_frames);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }

    const conformer::SwitchBytes sw = parakeet::encoder_switch_bytes(w.fc, backend_name);
    conformer::BlockConfig bc;
    bc.d_model = E;
    bc.n_heads = w.fc.n_heads;
    bc.conv_kernel = w.fc.conv_kernel;
    bool flash = true;
    bool unused = true;
    apply_flash_env(flash, unused);
    bc.flash = flash ? 1 : 0;
    // The CPU flash kernel converts F32 keys and values row by row, at twice the cost of plain attention.
    bc.flash_kv_type = conformer::flash_kv_f16;
    bc.switches = sw;
    bc.att_context_left = -1;
    bc.att_context_right = -1;

    const size_t e = static_cast<size_t>(E);
    const size_t s = static_cast<size_t>(S);
    int p = 0;
    // The loop ends because p grows on each turn: R, chunk_len and, where that mode is on,
    // first_chunk_frames are at least 1. An abort keeps the rows emitted so far.
    for (int index = 0; p < n_frames; ++index) {
        if (session != nullptr && session->abort_callback != nullptr &&
            session->abort_callback(session->abort_user_data) != 0) {
            session->aborted = 1;
            return MURMEX_STATUS_ABORTED;
        }
        const Chunk ch = next_chunk(cfg, R, n_frames, p, index);
        // Advanced before the continue statements below, so a skipped chunk cannot stall the loop.
        p = ch.next;
        const int n_slice = ch.end - ch.begin;
        if (n_slice <= 0) {
            continue;
        }
        if (st.ctx != nullptr) {
            ggml_free(st.ctx);
        }
        st.ctx = ggml_init({chunk_ctx_bytes, nullptr, true});
        if (st.ctx == nullptr) {
            log(MURMEX_LOG_ERROR, "sortformer streaming: chunk context allocation failed — out of memory.");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        dump_push_stage("stream.chunk");
        StagePop pop_stage;

        ggml_tensor * mel_in = ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, n_slice, n_mels);
        ggml_set_name(mel_in, "chunk.mel.in");
        ggml_set_input(mel_in);
        ggml_tensor * sub = conformer::pre_encode(st.ctx, w.encoder.pre_encode,
                                                  ggml_reshape_4d(st.ctx, mel_in, n_slice, n_mels, 1, 1), sw,
                                                  "chunk.pre_encode", family_name, nullptr);
        ggml_cgraph * g1 = sub != nullptr ? ggml_new_graph_custom(st.ctx, graph_nodes, false) : nullptr;
        if (g1 == nullptr) {
            log(MURMEX_LOG_ERROR, "sortformer streaming: pre_encode graph could not be built");
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_set_output(sub);
        ggml_build_forward_expand(g1, sub);
        // mel holds one row of n_frames values for each bin, so a time slice is not contiguous and
        // each row is copied alone: with 4000 frames and begin 1496, bin 2 is read from value 9496
        // on.
        st.chunk_mel.resize(static_cast<size_t>(n_slice) * static_cast<size_t>(n_mels));
        for (int b = 0; b < n_mels; ++b) {
            std::memcpy(st.chunk_mel.data() + static_cast<size_t>(b) * n_slice,
                        mel + static_cast<size_t>(b) * n_frames + ch.begin, sizeof(float) * n_slice);
        }
        // The order matters: inputs have memory only after allocation, and the next reset gives it
        // up. The embeddings are therefore read into host memory before the second graph is
        // allocated.
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, g1)) {
            log(MURMEX_LOG_ERROR,
                "sortformer streaming: pre_encode graph allocation failed — out of memory.");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(mel_in, st.chunk_mel.data(), 0, st.chunk_mel.size() * sizeof(float));
        set_backend_threads(sched, n_threads);
        if (compute_graph(sched, g1, "sortformer pre_encode") != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "sortformer streaming: pre_encode compute failed");
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        int Tc = static_cast<int>(sub->ne[1]);
        st.chunk_emb.resize(static_cast<size_t>(Tc) * e);
        ggml_backend_tensor_get(sub, st.chunk_emb.data(), 0, st.chunk_emb.size() * sizeof(float));
        if (ch.drop >= 1) {
            // Nothing is left after the drop, so this chunk emits no rows and leaves cache and
            // FIFO as they are.
            if (ch.drop >= Tc) {
                continue;
            }
            st.chunk_emb.erase(st.chunk_emb.begin(),
                               st.chunk_emb.begin() + static_cast<ptrdiff_t>(ch.drop * e));
            Tc -= ch.drop;
        }
        // Clamped so that lc + rc cannot exceed Tc. 190 frames with one of context on each side
        // leave 188 new ones; a single frame with lc = 1 leaves rc = 0 and nothing new.
        const int lc = std::min(ch.lc, Tc);
        const int rc = std::min(ch.rc, Tc - lc);
        const int f = st.n_cache + st.n_fifo + Tc;

        st.concat_in.clear();
        append_rows(st.concat_in, st.cache_emb.data(), static_cast<size_t>(st.n_cache) * e);
        append_rows(st.concat_in, st.fifo_emb.data(), static_cast<size_t>(st.n_fifo) * e);
        append_rows(st.concat_in, st.chunk_emb.data(), static_cast<size_t>(Tc) * e);

        ggml_tensor * x_in = ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, E, f);
        ggml_set_name(x_in, "stream.concat.in");
        ggml_set_input(x_in);
        // f frames have 2f - 1 relative distances, from -(f - 1) to f - 1; for f = 378 that is 755
        // rows, with distance zero at row 377.
        ggml_tensor * pos_in = ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, E, 2 * f - 1);
        ggml_set_name(pos_in, "stream.pos_emb.in");
        ggml_set_input(pos_in);
        // Cache and FIFO keep unscaled embeddings, so scaling inside the graph on each pass does
        // not build up on stored frames.
        ggml_tensor * x = ggml_scale(st.ctx, x_in, std::sqrt(static_cast<float>(E)));
        bc.pos_padded = conformer::pad_positions(st.ctx, pos_in);
        for (const ConformerLayerWeights & l : w.encoder.layers) {
            // A null from one block carries through to the single error return below.
            x = x != nullptr ? conformer::block(st.ctx, x, pos_in, l, bc, nullptr, nullptr) : nullptr;
        }
        ggml_tensor * preds = x != nullptr ? build_head(st.ctx, w, x, f) : nullptr;
        ggml_cgraph * g2 = preds != nullptr ? ggml_new_graph_custom(st.ctx, graph_nodes, false) : nullptr;
        if (g2 == nullptr) {
            log(MURMEX_LOG_ERROR, "sortformer streaming: inference graph could not be built");
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_set_output(preds);
        ggml_build_forward_expand(g2, preds);
        parakeet::fill_pos_table(st.pos_table, E, 2 * f - 1, f - 1);
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, g2)) {
            log(MURMEX_LOG_ERROR, "sortformer streaming: inference graph allocation failed — out of memory.");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(x_in, st.concat_in.data(), 0, st.concat_in.size() * sizeof(float));
        ggml_backend_tensor_set(pos_in, st.pos_table.data(), 0, st.pos_table.size() * sizeof(float));
        set_backend_threads(sched, n_threads);
        if (compute_graph(sched, g2, "sortformer encoder+head") != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "sortformer streaming: infer compute failed");
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        st.chunk_out.resize(static_cast<size_t>(f) * s);
        ggml_backend_tensor_get(preds, st.chunk_out.data(), 0, st.chunk_out.size() * sizeof(float));
        std::vector<int32_t> kept;
        update_memory(st, cfg, S, E, lc, std::max(0, Tc - lc - rc), tracer ? &kept : nullptr);
        if (tracer) {
            // The two counts are those after the update, while the predictions and f describe the
            // pass before it. A tracer must copy what it wants to keep: the next chunk overwrites
            // chunk_out, and kept ends with this iteration.
            tracer({index, st.chunk_out.data(), f, st.n_fifo, st.n_cache, kept.empty() ? nullptr : &kept});
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::sortformer
