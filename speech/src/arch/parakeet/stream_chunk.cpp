// One cache-aware chunk: the streaming encoder graph over the chunk with each block's caches, then the
// RNN-T stream decoder over its new frames. Steady chunks reuse the compiled graph and the blocks'
// positional projections.
#include "arch/parakeet/model.h"
#include "arch/parakeet/offline_run.h"
#include "arch/parakeet/results.h"
#include "arch/parakeet/stream.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <limits>
#include <string>

namespace murmex::parakeet {
namespace {

// 16 MiB, the size build_graph passes to reset_compute_context before it builds a stream graph.
constexpr size_t stream_context_bytes = 16777216;

// Copies at most the smaller of the two sizes. A vector shorter than the tensor leaves the
// tensor's tail unwritten, so callers size the vector from the tensor's own dimensions.
void chunk_upload(ggml_tensor * t, const std::vector<float> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, std::min(values.size() * sizeof(float), ggml_nbytes(t)));
}

// Chunk 3 with "mel_in" gives "stream.chunk.3.mel_in"; layer_name appends the block, as in
// "stream.chunk.3.cache_lt_in_11".
std::string chunk_name(int chunk, const char * what) {
    return "stream.chunk." + std::to_string(chunk) + "." + what;
}

std::string layer_name(int chunk, const char * what, int layer) {
    return chunk_name(chunk, what) + "_" + std::to_string(layer);
}

// The middle and the last block's caches.
void dump_caches(int chunk, const std::vector<ggml_tensor *> & channel,
                 const std::vector<ggml_tensor *> & time, const char * lc, const char * lt, const char * stage) {
    const int n = static_cast<int>(time.size());
    // With no blocks the candidates are 0 and -1, and the range check skips both. With a single
    // block both are 0, so it is dumped twice.
    for (const int layer : {n / 2, n - 1}) {
        if (layer < 0 || layer >= n) {
            continue;
        }
        // The channel list may be shorter than the time list or hold nulls, since a stream can
        // carry key/value caches instead. The time cache is dumped either way.
        if (layer < static_cast<int>(channel.size()) && channel[static_cast<size_t>(layer)] != nullptr) {
            dump_tensor(layer_name(chunk, lc, layer).c_str(), channel[static_cast<size_t>(layer)], stage);
        }
        dump_tensor(layer_name(chunk, lt, layer).c_str(), time[static_cast<size_t>(layer)], stage);
    }
}

// Projects the P-row positional table through every block's positional weight once, on the device.
murmex_status fill_pos_proj(ParakeetSession & s, const ParakeetModel & m, int32_t p) {
    StreamState & st = s.stream;
    const int32_t d = m.hparams.d_model;
    // The memo goes first because its graph may have been built on the old projections, which the
    // next line releases.
    st.clear_memo();
    st.free_pos_proj();
    const size_t n_layer = m.weights.encoder.layers.size();
    // no_alloc is true, so this context holds tensor headers only; the data comes from the backend
    // buffer allocated below. Two headers of spare room are added to one per block.
    ggml_init_params params{(n_layer + 2) * ggml_tensor_overhead(), nullptr, true};
    st.pos_ctx = ggml_init(params);
    if (st.pos_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < n_layer; ++i) {
        ggml_tensor * t = ggml_new_tensor_2d(st.pos_ctx, GGML_TYPE_F32, d, p);
        ggml_format_name(t, "stream.pos_proj.%d", static_cast<int>(i));
        st.pos_proj.push_back(t);
    }
    st.pos_buffer = ggml_backend_alloc_ctx_tensors(st.pos_ctx, m.primary_backend);
    if (st.pos_buffer == nullptr) {
        st.free_pos_proj();
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    if (const murmex_status status = project_positions(s, m, s.pos_table, st.pos_proj);
        status != MURMEX_STATUS_OK) {
        st.free_pos_proj();
        return status;
    }
    // Set only once every projection is filled, because build_graph hands this length to the
    // builder together with the tensors and stores it in the memo key.
    st.pos_len = p;
    return MURMEX_STATUS_OK;
}

// Builds and allocates the graph and records its key, but leaves memo.valid alone: stream_chunk
// decides whether the graph may serve a later chunk, and clears the memo when this fails.
murmex_status build_graph(ParakeetSession & s, const ParakeetModel & m, int window, int drop, int32_t precision,
                          bool speaker_masks) {
    StreamState & st = s.stream;
    st.clear_memo();
    if (!reset_compute_context(s, stream_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet stream: ggml_init compute_ctx failed");
    }
    StreamCacheIO & io = st.memo.io;
    // Only the pointers are copied. The cache tensors stay owned by the StreamState, so the graph
    // reads whatever the previous chunk copied into them.
    io.channel_in = st.last_channel;
    io.time_in = st.last_time;
    io.k_in = st.last_k;
    io.v_in = st.last_v;
    io.pos_proj = st.pos_proj;
    io.pos_len = st.pos_len;
    EncoderGraph & g = st.memo.graph;
    build_stream_encoder_graph(g, s.compute_ctx, m.weights, m.hparams, window, drop, io, precision,
                               m.backend_name.c_str(), speaker_masks);
    if (g.graph == nullptr || g.output == nullptr || g.mel_in == nullptr || g.chunk_mask_in == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    st.graph_builds += 1;
    if (const murmex_status status = ensure_scheduler(s, m, "parakeet stream: sched_new failed");
        status != MURMEX_STATUS_OK) {
        return status;
    }
    // The scheduler may still hold the allocation of an earlier graph and has to be reset before
    // it can allocate another.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet stream: alloc_graph failed");
    }
    st.memo.window = window;
    st.memo.drop = drop;
    st.memo.pos_len = st.pos_len;
    st.memo.precision = precision;
    st.memo.speaker_masks = speaker_masks;
    return MURMEX_STATUS_OK;
}

} // namespace

void fill_stream_chunk_mask(std::vector<float> & mask, int64_t keys, int64_t queries, int32_t left,
                            int32_t right, int32_t channel_len) {
    // Chunks are counted from the first new frame, which always starts a chunk; cached keys belong to
    // the chunks before it, also when the left context is not a whole number of chunks.
    const int64_t s = int64_t{right} + 1;
    // Whole chunks of history a query may see. With left = 6 and right = 3, s is 4 and n is 1: six
    // cached keys are held, but the two oldest fall in chunk -2 and stay masked.
    const int64_t n = left / s;
    const int64_t cache = keys - queries;
    // The cache is filled from its newest end, so its first slots are empty until enough frames
    // have passed. With left = 70 and channel_len = 14, keys 0 to 55 are masked.
    const int64_t first_valid = int64_t{left} - channel_len;
    mask.assign(static_cast<size_t>(keys * queries), -std::numeric_limits<float>::infinity());
    // Floor division, because plain integer division would round cached keys towards chunk 0. With
    // s = 4, rel -1 and -4 give chunk -1, and -5 gives -2.
    const auto chunk_of = [&](int64_t rel) { return rel >= 0 ? rel / s : -((-rel + s - 1) / s); };
    for (int64_t i = 0; i < queries; ++i) {
        const int64_t q = i / s;
        for (int64_t h = std::max<int64_t>(first_valid, 0); h < keys; ++h) {
            const int64_t k = chunk_of(h - cache);
            // A query sees its whole own chunk, later frames included, which is where the
            // look-ahead comes from; chunks after it stay at minus infinity.
            if (k <= q && k >= q - n) {
                mask[static_cast<size_t>(i * keys + h)] = 0.0f;
            }
        }
    }
}

// The order matters: build or reuse the graph, fill its inputs, compute, read the output, copy the
// caches back, and only then refresh the positional projections and decode. Failures up to the
// compute return before channel_len or any chunk or frame counter has moved.
murmex_status stream_chunk(ParakeetSession & s, const ParakeetModel & m, const float * mel, int window, int drop,
                           int chunk_frames, const float * speaker_probs, const float * background_probs,
                           int n_probs) {
    StreamState & st = s.stream;
    const ModelHParams & hp = m.hparams;
    const int32_t precision = attention_precision(s.kv_type);
    const bool dumping = dump_enabled();
    const int chunk = st.chunk_counter;
    if (dumping) {
        const int64_t shape[] = {window, hp.num_mels};
        dump_host_f32(chunk_name(chunk, "mel_in").c_str(), mel, static_cast<size_t>(window) * hp.num_mels, shape, 2,
                      "streaming.mel_in");
        dump_caches(chunk, st.last_channel, st.last_time, "cache_lc_in", "cache_lt_in", "streaming.cache_in");
    }
    const bool speaker_masks = speaker_probs != nullptr && background_probs != nullptr;
    StreamGraphMemo & memo = st.memo;
    // Each compared value was an input to the graph's construction, so a change in any of them
    // needs a new graph. Dumping always rebuilds.
    const bool reuse = !dumping && memo.valid && s.compute_ctx != nullptr && s.sched != nullptr &&
                       memo.window == window && memo.drop == drop && memo.pos_len == st.pos_len &&
                       memo.precision == precision && memo.speaker_masks == speaker_masks;
    if (!reuse) {
        if (const murmex_status status = build_graph(s, m, window, drop, precision, speaker_masks);
            status != MURMEX_STATUS_OK) {
            st.clear_memo();
            return status;
        }
        // A graph that takes the positional table as an input serves one chunk only. The
        // projections filled after that chunk let a later build do without the input, and that
        // graph can be kept.
        memo.valid = memo.graph.pos_emb_in == nullptr && !dumping;
    }
    const EncoderGraph & g = memo.graph;
    ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
    if (speaker_masks && g.spk_mask_in != nullptr && g.bg_mask_in != nullptr) {
        const int64_t n = g.spk_mask_in->ne[1];
        // Frames beyond n_probs count as fully speaker and not background. With n = 14 and n_probs
        // = 10, frames 10 to 13 keep 1 and 0.
        std::vector<float> spk(static_cast<size_t>(n), 1.0f), bg(static_cast<size_t>(n), 0.0f);
        for (int64_t i = 0; i < std::min<int64_t>(n_probs, n); ++i) {
            spk[static_cast<size_t>(i)] = speaker_probs[i];
            bg[static_cast<size_t>(i)] = background_probs[i];
        }
        chunk_upload(g.spk_mask_in, spk);
        chunk_upload(g.bg_mask_in, bg);
    }
    const int64_t keys = g.chunk_mask_in->ne[0];
    const int64_t queries = g.chunk_mask_in->ne[1];
    if (g.pos_emb_in != nullptr) {
        // The table stays in the session because fill_pos_proj projects the same rows after the
        // compute.
        fill_pos_table(s.pos_table, hp.d_model, g.pos_emb_in->ne[1], keys - 1);
        chunk_upload(g.pos_emb_in, s.pos_table);
    }
    std::vector<float> mask;
    // Refilled even for a reused graph, since channel_len grows from chunk to chunk until the left
    // context is full.
    fill_stream_chunk_mask(mask, keys, queries, st.geometry.att_context_left, st.geometry.att_context_right,
                           st.channel_len);
    chunk_upload(g.chunk_mask_in, mask);
    if (g.prompt_in != nullptr) {
        const char * language = st.params.language;
        const int32_t id = prompt_id_for_language(hp, language);
        if (id < 0) {
            st.clear_memo();
            return log_fail(MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
                            "parakeet stream: language %s%s%s not in prompt dictionary", language ? "\"" : "",
                            language ? language : "<null>", language ? "\"" : "");
        }
        std::vector<float> onehot;
        if (!build_prompt_onehot(onehot, hp.num_prompts, static_cast<int32_t>(g.prompt_in->ne[1]), 1, {id})) {
            st.clear_memo();
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", id,
                            hp.num_prompts);
        }
        chunk_upload(g.prompt_in, onehot);
    }
    set_backend_threads(s.sched, s.n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        st.clear_memo();
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "parakeet stream: graph_compute failed (%d)",
                        static_cast<int>(cs));
    }
    // The keys include att_context_left cache slots, filled or not, so the rest are new frames: 84
    // keys with a left context of 70 leave 14.
    const int64_t fresh = keys - st.geometry.att_context_left;
    const int d = hp.d_model;
    s.enc_out.resize(static_cast<size_t>(fresh) * static_cast<size_t>(d));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (dumping) {
        const int64_t shape[] = {fresh, d};
        // A single frame is dumped as a one-dimensional array of d values.
        dump_host_f32(chunk_name(chunk, "enc_out").c_str(), s.enc_out.data(), s.enc_out.size(),
                      fresh == 1 ? shape + 1 : shape, fresh == 1 ? 1 : 2, "streaming.enc_out");
        dump_caches(chunk, memo.io.channel_out, memo.io.time_out, "cache_lc_out", "cache_lt_out",
                    "streaming.cache_out");
    }

    // Carry the caches. The graph holds key/value caches or channel caches, never both.
    const StreamCacheIO & io = memo.io;
    const bool kv = !io.k_out.empty();
    for (size_t i = 0; i < st.last_time.size(); ++i) {
        const ggml_tensor * outs[3] = {kv ? io.k_out[i] : io.channel_out[i], kv ? io.v_out[i] : nullptr,
                                       io.time_out[i]};
        ggml_tensor * dests[3] = {kv ? st.last_k[i] : st.last_channel[i], kv ? st.last_v[i] : nullptr,
                                  st.last_time[i]};
        for (int j = 0; j < 3; ++j) {
            if (dests[j] == nullptr) {
                continue;
            }
            // A cache that exists must have an output with memory behind it; otherwise the next
            // chunk would run on stale history.
            if (outs[j] == nullptr || outs[j]->buffer == nullptr) {
                st.clear_memo();
                return log_fail(MURMEX_STATUS_BACKEND_ERROR,
                                "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) \xe2\x80\x94 "
                                "builder bug",
                                static_cast<int>(i), st.geometry.att_context_right);
            }
            // The outputs belong to the graph and are overwritten by its next run, so they are
            // copied into the stream's own tensors now.
            ggml_backend_tensor_copy(const_cast<ggml_tensor *>(outs[j]), dests[j]);
        }
    }
    // Saturates at the left context: with 70 and 14 new frames per chunk it reaches 70 after five
    // chunks and stays there.
    st.channel_len = static_cast<int32_t>(std::min<int64_t>(st.channel_len + fresh, st.geometry.att_context_left));

    // fill_pos_proj clears the memo that g and io refer to, so this comes after the cache copy,
    // and neither is read afterwards.
    if (g.pos_emb_in != nullptr && st.pos_len != static_cast<int32_t>(g.pos_emb_in->ne[1])) {
        const int32_t p = static_cast<int32_t>(g.pos_emb_in->ne[1]);
        // Problems here are only logged: this chunk is already encoded, and the projections merely
        // save work on later ones.
        if (s.pos_table.size() < static_cast<size_t>(d) * static_cast<size_t>(p)) {
            log(MURMEX_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.pos_table.size(), d, p);
        } else if (const murmex_status fs = fill_pos_proj(s, m, p); fs != MURMEX_STATUS_OK) {
            log(MURMEX_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) \xe2\x80\x94 continuing without memoization",
                murmex_status_string(fs));
        }
    }
    if (dumping) {
        const float len = static_cast<float>(st.channel_len);
        const int64_t one = 1;
        dump_host_f32(chunk_name(chunk, "channel_len").c_str(), &len, 1, &one, 1, "streaming.channel_len");
    }
    st.chunk_counter += 1;

    const int64_t start = ggml_time_us();
    // emitted_frames is passed before it advances, so it is the number of encoder frames decoded
    // by earlier chunks. The LSTM state and last token carry over the same way.
    const murmex_status ds = decode_rnnt_stream(m.decoder, s.enc_out.data(), static_cast<int>(fresh), d, st.lstm,
                                                st.last_token, st.emitted_frames, s.n_threads, s.decoded);
    s.decode_us += ggml_time_us() - start;
    if (ds != MURMEX_STATUS_OK) {
        return ds;
    }
    st.emitted_frames += static_cast<int32_t>(fresh);
    // Counts new mel frames, not the window, which also holds history; emitted_frames counts
    // encoder frames.
    st.consumed_frames += chunk_frames;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
