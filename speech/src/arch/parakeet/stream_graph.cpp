// The cache-aware streaming encoder for one chunk: chunked-limited attention over cached frames, with each
// layer's caches as inputs and their updates as outputs of the same graph.
#include "arch/parakeet/graphs.h"
#include "arch/parakeet/switches.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"

#include <cmath>

namespace murmex::parakeet {
namespace {

// Marking the tensor as an input tells the ggml allocator to give it storage up front, so the
// caller can fill it before the graph runs. A failed allocation comes back as null.
ggml_tensor * named_input(ggml_context * ctx, int64_t ne0, int64_t ne1, const char * name) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    if (t != nullptr) {
        ggml_set_name(t, name);
        ggml_set_input(t);
    }
    return t;
}

// The output flag keeps the allocator from reusing this memory for later nodes, so the cache
// update can still be read after the run. The layer number goes into the name through the format.
ggml_tensor * named_output(ggml_context * ctx, int64_t ne0, int64_t ne1, const char * format, int layer) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_format_name(t, format, layer);
    ggml_set_output(t);
    return t;
}

} // namespace

// out is reset first and out.graph is assigned on the last line, so every early return leaves the
// graph handle in its reset state, even when some input handles are already set. The cache inputs
// must exist beforehand; the cache outputs are created here and handed back through cache.
void build_stream_encoder_graph(EncoderGraph & out, ggml_context * ctx, const ParakeetWeights & w,
                                const ModelHParams & hp, int n_mel_chunk_frames, int drop_extra,
                                StreamCacheIO & cache, int32_t flash_kv_type, const char * backend_name,
                                bool speaker_masks) {
    out = EncoderGraph{};
    const size_t n_layers = static_cast<size_t>(hp.n_layers);
    if (ctx == nullptr || n_mel_chunk_frames <= 0) {
        log(MURMEX_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
            static_cast<void *>(ctx), n_mel_chunk_frames);
        return;
    }
    if (hp.subsampling_factor != 8) {
        log(MURMEX_LOG_ERROR,
            "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
            hp.subsampling_factor);
        return;
    }
    if (hp.att_context_style != att_style_chunked_limited) {
        log(MURMEX_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return;
    }
    // Entry 0 gives the cache sizes further down and the block loop indexes by layer, so the
    // vectors are measured before anything is built.
    if (cache.channel_in.size() != n_layers || cache.time_in.size() != n_layers) {
        log(MURMEX_LOG_ERROR,
            "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
            "time=%zu)",
            hp.n_layers, cache.channel_in.size(), cache.time_in.size());
        return;
    }
    out.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_chunk_frames, hp.num_mels, 1, 1);
    ggml_set_name(out.mel_in, "stream.mel.in");
    ggml_set_input(out.mel_in);
    const conformer::SwitchBytes sw = convolution_switches(backend_name, true, false);
    ggml_tensor * x = conformer::pre_encode(ctx, w.encoder.pre_encode, out.mel_in, sw,
                                            "stream.enc.pre_encode", "parakeet stream", nullptr);
    if (x == nullptr) {
        return;
    }
    // Drops the trailing dimensions and leaves [features, frames], the layout the rest of the
    // function counts on when it reads ne[1] as the frame count.
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    out.pre_encode_out = x;
    // The scaling comes after pre_encode_out is stored, so that handle keeps the unscaled values.
    // A d_model of 1024 gives a factor of 32.
    if (hp.xscaling) {
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    }
    // The leading frames come from mel frames repeated from the previous chunk and have already
    // been encoded. With 9 frames and drop_extra 2, the view starts two rows in and keeps 7.
    // Dropping all of them is refused because nothing would be left to encode.
    if (drop_extra > 0) {
        if (drop_extra >= x->ne[1]) {
            log(MURMEX_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                static_cast<long long>(x->ne[1]));
            return;
        }
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], x->ne[1] - drop_extra, x->nb[1],
                                        static_cast<size_t>(drop_extra) * x->nb[1]));
    }
    // This has to follow the drop, since the masks need one value for each frame that is kept.
    // Without speaker_masks the two handles stay as reset and are passed on that way.
    if (!w.encoder.speaker_kernels.empty()) {
        if (speaker_masks) {
            out.spk_mask_in = named_input(ctx, 1, x->ne[1], "stream.spk_mask.in");
            out.bg_mask_in = named_input(ctx, 1, x->ne[1], "stream.bg_mask.in");
        }
        x = inject_speaker_kernels(ctx, x, w.encoder.speaker_kernels, true, out.spk_mask_in, out.bg_mask_in);
    }
    // t counts the new frames and c the cached ones. c is read from layer 0 and used for every
    // layer's outputs, so all layers must share one cache length.
    const int64_t t = x->ne[1];
    const int64_t c = cache.channel_in[0]->ne[1];
    const int64_t d = hp.d_model;
    // Keys and values are cached directly only when both vectors have an entry per layer and
    // dumping is off. Otherwise each block writes its attention cache to channel_out.
    const bool kv_mode = !dump_enabled() && cache.k_in.size() == n_layers && cache.v_in.size() == n_layers;
    // Relative distances run from c + t - 1 down to -(t - 1), because t queries look at c + t
    // keys. With t = 7 and c = 70 that is 76 down to -6, or 83 positions.
    const int64_t n_pos = 2 * t + c - 1;
    // Projected positions depend on the length, so they are reused only when it matches and every
    // layer has one. In that case pos_emb_in is not created and the caller has no embedding to
    // fill in.
    const bool memo = cache.pos_len == n_pos && cache.pos_proj.size() == n_layers;
    if (!memo) {
        out.pos_emb_in = named_input(ctx, d, n_pos, "stream.pos_emb.in");
    }
    // One row per new frame over all cached and new keys, so t = 7 and c = 70 need a 77 by 7 mask.
    out.chunk_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c + t, t, 1, 1);
    ggml_set_name(out.chunk_mask_in, "stream.attn.chunked_mask.in");
    ggml_set_input(out.chunk_mask_in);
    // The graph is created ahead of the blocks because each of them receives it through
    // cfg.side_graph.
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (gf == nullptr) {
        return;
    }

    conformer::BlockConfig cfg;
    cfg.d_model = hp.d_model;
    cfg.n_heads = hp.n_heads;
    cfg.conv_kernel = hp.conv_kernel;
    cfg.flash_kv_type = flash_kv_type;
    // Flash attention is on unless apply_flash_env changes it. The second flag only fills the
    // call's other parameter and is not read afterwards.
    bool flash = true;
    bool unused = false;
    apply_flash_env(flash, unused);
    cfg.flash = flash ? 1 : 0;
    cfg.switches = sw;
    cfg.att_context_left = -1;
    cfg.att_context_right = -1;
    cfg.chunk_mask_in_use = 1;
    cfg.chunk_mask = out.chunk_mask_in;
    cfg.conv_context_left = hp.conv_context_left;
    cfg.conv_context_right = hp.conv_context_right;
    cfg.conv_norm_is_layer_norm = hp.conv_norm_type == conv_norm_layer ? 1 : 0;
    cfg.side_graph = gf;

    const int64_t k = cache.time_in[0]->ne[0];
    // Handles from an earlier build are overwritten first. Outside kv_mode k_out and v_out are
    // left empty, while in kv_mode channel_out keeps its null entries.
    cache.channel_out.assign(n_layers, nullptr);
    cache.time_out.assign(n_layers, nullptr);
    cache.k_out.assign(kv_mode ? n_layers : 0, nullptr);
    cache.v_out.assign(kv_mode ? n_layers : 0, nullptr);
    for (size_t i = 0; i < n_layers; ++i) {
        const int layer = static_cast<int>(i);
        // Each layer works on its own copy of the shared settings, so no cache handle carries over
        // to the next layer.
        conformer::BlockConfig lc = cfg;
        // The convolution cache is time-major, [k, d], unlike the attention caches below, which
        // are [d, c].
        cache.time_out[i] = named_output(ctx, k, d, "stream.cache_tm_out.%d", layer);
        if (kv_mode) {
            cache.k_out[i] = named_output(ctx, d, c, "stream.cache_k_out.%d", layer);
            cache.v_out[i] = named_output(ctx, d, c, "stream.cache_v_out.%d", layer);
            lc.k_cache = cache.k_in[i];
            lc.v_cache = cache.v_in[i];
            lc.k_cache_out = cache.k_out[i];
            lc.v_cache_out = cache.v_out[i];
        } else {
            cache.channel_out[i] = named_output(ctx, d, c, "stream.cache_ch_out.%d", layer);
            lc.attn_cache_out = cache.channel_out[i];
        }
        lc.attn_cache = cache.channel_in[i];
        lc.conv_cache = cache.time_in[i];
        lc.conv_cache_out = cache.time_out[i];
        lc.pos_projected = memo ? cache.pos_proj[i] : nullptr;
        x = conformer::block(ctx, x, out.pos_emb_in, w.encoder.layers[i], lc, nullptr, nullptr);
        if (x == nullptr) {
            return;
        }
        out.block_outputs.push_back(x);
    }
    ggml_set_name(x, "enc.final");
    dump_mark_output(x);
    out.encoder_out = x;
    ggml_tensor * final_node = x;
    // With a prompt, x is no longer the last node, so it is marked as an output itself to stay
    // readable beside the prompted result.
    if (hp.has_prompt) {
        ggml_set_output(x);
        out.prompt_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, t, 1, 1);
        if (out.prompt_in == nullptr) {
            log(MURMEX_LOG_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            return;
        }
        ggml_set_name(out.prompt_in, "prompt.one_hot.in");
        ggml_set_input(out.prompt_in);
        // Joins along the feature dimension, so every frame gets its own one-hot column: 1024
        // features and 128 prompts make 1152 inputs for the first prompt layer.
        ggml_tensor * h = ggml_concat(ctx, x, ggml_reshape_2d(ctx, out.prompt_in, hp.num_prompts, t), 0);
        h = ggml_relu(ctx, graph::linear(ctx, h, w.encoder.prompt_w1, w.encoder.prompt_b1));
        h = graph::linear(ctx, h, w.encoder.prompt_w2, w.encoder.prompt_b2);
        ggml_set_name(h, "enc.prompted");
        dump_mark_output(h);
        out.prompt_out = h;
        final_node = h;
    }
    ggml_set_output(final_node);
    ggml_build_forward_expand(gf, final_node);
    if (hp.has_prompt) {
        ggml_build_forward_expand(gf, out.encoder_out);
    }
    out.output = final_node;
    out.graph = gf;
}

} // namespace murmex::parakeet
