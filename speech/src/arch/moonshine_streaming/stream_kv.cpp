// The stream's cross-attention keys and values: projected once per final frame into host vectors, and
// uploaded into the decoder cache for every decode pass.

#include "arch/moonshine_streaming/decoder.h"
#include "arch/moonshine_streaming/stream.h"

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "core/threads.h"

#include <cstdio>

namespace murmex::moonshine_streaming {
namespace {

// Moves adapted frames into decoder cross-attention through two small ggml graphs. The projection
// graph multiplies new frames by each layer's cross_k and cross_v weights, and cross_kv_proj
// appends the results to the session's host vectors. The commit graph copies those vectors whole
// into the cache, after which cross_kv_commit calls decode. Both calls reset the session's shared
// compute context and scheduler, so graph tensors must not be kept from one call to the next. At
// commit, each host vector must hold exactly committed_frames * dec_d_model floats, so every frame
// counted as committed has to be projected first.
constexpr size_t stream_graph_nodes = 4096;
// 8 MiB for the graph and its tensor records; the tensors' data gets its memory later, when the
// scheduler allocates the graph.
constexpr size_t stream_context_bytes = size_t{8} << 20;

// The format must take exactly one int. A name longer than 63 characters is cut by snprintf, not
// written past the buffer.
void set_layer_name(ggml_tensor * t, const char * format, int layer) {
    char name[64];
    std::snprintf(name, sizeof name, format, layer);
    graph::set_name(t, name);
}

} // namespace

// Failure is reported through a null graph member, which is the one field callers check. On
// success, keys[l] and values[l] belong to decoder layer l, the order the readback relies on.
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                           int n_frames) {
    CrossKvProjGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
            static_cast<void *>(ctx), n_frames);
        return g;
    }
    g.adapted = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, n_frames);
    graph::set_name(g.adapted, "dec.encoder_in_adapted.proj");
    ggml_set_input(g.adapted);
    g.graph = ggml_new_graph_custom(ctx, stream_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return g;
    }
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayer & layer = w.dec_layers[static_cast<size_t>(l)];
        // ggml_mul_mat needs the weight's first dimension to equal dec_d_model, and gives one F32
        // row per frame. The readback in cross_kv_proj takes n * dec_d_model floats, so the
        // weight's second dimension must be dec_d_model as well.
        ggml_tensor * k = ggml_mul_mat(ctx, layer.cross_k, g.adapted);
        ggml_tensor * v = ggml_mul_mat(ctx, layer.cross_v, g.adapted);
        set_layer_name(k, "xkv.proj.k.%d", l);
        set_layer_name(v, "xkv.proj.v.%d", l);
        // The output flag keeps the allocator from reusing this memory for later nodes; the
        // results are read back only after the whole graph has run.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(g.graph, k);
        ggml_build_forward_expand(g.graph, v);
        g.keys.push_back(k);
        g.values.push_back(v);
    }
    return g;
}

// Builds one input tensor and one copy into the cache per layer, for keys and for values. The
// cache tensors must already exist, because the graph takes views into them. As with the
// projection, a null graph means failure.
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context * ctx, const HParams & hp, const KvCache & kv,
                                               int t_enc) {
    CrossKvCommitGraph g;
    if (ctx == nullptr || t_enc < 1 || kv.cross_k == nullptr || kv.cross_v == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
            static_cast<void *>(ctx), t_enc, kv.cross_k != nullptr && kv.cross_v != nullptr ? "ok" : "null");
        return g;
    }
    g.graph = ggml_new_graph_custom(ctx, stream_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t d = hp.dec_d_model, t = t_enc;
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        ggml_tensor * k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t);
        ggml_tensor * v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t);
        set_layer_name(k, "xkv.commit.k_in.%d", l);
        set_layer_name(v, "xkv.commit.v_in.%d", l);
        ggml_set_input(k);
        ggml_set_input(v);
        // Layers lie back to back, t * d elements apart. With t = 50 and d = 32, layer 2 starts at
        // element 3200. The spacing depends on t, so when the frame count grows every layer moves
        // and has to be written again.
        const int64_t offset = int64_t{l} * t * d;
        // The copy's destination is a view of the cache, so running the graph writes the cache
        // itself. Nothing else in the graph uses the result, so it must be expanded explicitly or
        // it would never run. The element offset becomes bytes through the cache's own element
        // size, and ggml_cpy converts if that type is not F32.
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, k,
                              ggml_view_1d(ctx, kv.cross_k, t * d,
                                           static_cast<size_t>(offset) * ggml_element_size(kv.cross_k))));
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, v,
                              ggml_view_1d(ctx, kv.cross_v, t * d,
                                           static_cast<size_t>(offset) * ggml_element_size(kv.cross_v))));
        g.keys.push_back(k);
        g.values.push_back(v);
    }
    return g;
}

// Error returns all come before the append loop, so a failed call leaves the host vectors as they
// were. It does not change committed_frames; the caller must keep that count in step with what was
// appended.
murmex_status cross_kv_proj(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                            const float * adapted, int n) {
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    if (n <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const HParams & hp = model.hparams;
    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    // The outer vectors need one entry per decoder layer before the first call; this function
    // extends the entries but does not create them.
    if (session.cross_k_host.size() != layers || session.cross_v_host.size() != layers) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected "
            "%d)",
            session.cross_k_host.size(), session.cross_v_host.size(), hp.dec_n_layers);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    if (const murmex_status status = ensure_scheduler(session, model); status != MURMEX_STATUS_OK) {
        return status;
    }
    if (!reset_compute_context(session, stream_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvProjGraph g = build_cross_kv_proj_graph(session.compute_ctx, model.weights, hp, n);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The reset drops the previous graph's allocation. Only after the new graph is allocated do
    // its inputs have memory, so the upload has to follow.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(hp.dec_d_model);
    ggml_backend_tensor_set(g.adapted, adapted, 0, count * sizeof(float));
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    for (size_t l = 0; l < layers; ++l) {
        for (auto [tensor, host] : {std::pair{g.keys[l], &session.cross_k_host[l]},
                                    std::pair{g.values[l], &session.cross_v_host[l]}}) {
            // Frames are contiguous in the tensor, so appending keeps them in time order. With d =
            // 32, 10 frames held and n = 4, before is 320, count is 128 and the vector ends at 448
            // floats. The write address is taken after resize, which may move the buffer.
            const size_t before = host->size();
            host->resize(before + count);
            ggml_backend_tensor_get(tensor, host->data() + before, 0, count * sizeof(float));
        }
    }
    session.decode_us += ggml_time_us() - start;
    return MURMEX_STATUS_OK;
}

// With no committed frames it returns before touching the previous result. Past that check the old
// transcript is cleared first, so an abort or a later failure cannot leave stale text looking
// current.
murmex_status cross_kv_commit(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                              bool dump, bool stream) {
    const int c = session.committed_frames;
    if (c <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    session.tokens.clear();
    session.words.clear();
    session.segments.clear();
    session.text.clear();
    session.raw_text.clear();
    session.returned_timestamp_kind = 0;
    session.has_result = 0;
    // The cache has to fit c frames before the commit graph is built, since that graph's views
    // point into the cache tensors.
    if (const murmex_status status = ensure_kv_cache(session, model, c); status != MURMEX_STATUS_OK) {
        return status;
    }
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    const HParams & hp = model.hparams;
    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    if (session.cross_k_host.size() != layers || session.cross_v_host.size() != layers) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // For 50 frames of width 32 this is 1600 floats per layer. The upload below reads exactly that
    // many from each vector, so a shorter one would be read past its end, and a longer one would
    // mean the frame count and the projections have drifted apart.
    const size_t expected = static_cast<size_t>(c) * static_cast<size_t>(hp.dec_d_model);
    for (size_t l = 0; l < layers; ++l) {
        if (session.cross_k_host[l].size() != expected || session.cross_v_host[l].size() != expected) {
            log(MURMEX_LOG_ERROR,
                "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                static_cast<int>(l), session.cross_k_host[l].size(), session.cross_v_host[l].size(),
                expected);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    const int64_t start = ggml_time_us();
    if (const murmex_status status = ensure_scheduler(session, model); status != MURMEX_STATUS_OK) {
        return status;
    }
    if (!reset_compute_context(session, stream_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvCommitGraph g = build_cross_kv_commit_graph(session.compute_ctx, hp, session.kv, c);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    for (size_t l = 0; l < layers; ++l) {
        ggml_backend_tensor_set(g.keys[l], session.cross_k_host[l].data(), 0, expected * sizeof(float));
        ggml_backend_tensor_set(g.values[l], session.cross_v_host[l].data(), 0, expected * sizeof(float));
    }
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Set only once the copies have succeeded, and before decode, which works from the cache just
    // filled.
    session.kv.cross_ready = true;
    session.decode_us += ggml_time_us() - start;
    const murmex_status status = decode(session, model, c, dump, stream);
    // Both counts move only when decode returns OK; with any other status they keep their earlier
    // values here.
    if (status == MURMEX_STATUS_OK) {
        session.decoded_frames = c;
        session.t_enc = c;
    }
    return status;
}

} // namespace murmex::moonshine_streaming
