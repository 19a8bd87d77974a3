/*
 * Describes the two graphs of a batched decode without computing them; the caller allocates, fills
 * the inputs and runs them. The first projects the padded encoder frames of all rows into cross
 * keys and values in the cache, and has to run before the second, which moves each row on by one
 * token and picks the next. Both lay the cache out as layer, row, position, width, so they need
 * the same t_max and batch, from which the cross offsets are derived. A refused request comes back
 * with a null graph.
 */
#include "arch/moonshine_streaming/batch.h"

#include "arch/moonshine_streaming/decoder.h"
#include "blocks/graph_ops.h"
#include "core/log.h"

#include <cmath>

namespace murmex::moonshine_streaming {
namespace {

// A ggml graph cannot grow past the capacity it is created with, so extra operations per layer, or
// more layers, have to fit in these numbers.
constexpr size_t cross_graph_nodes = 8192;
constexpr size_t step_graph_nodes = 16384;

// ggml views take strides and offsets in bytes. Taking the element size from the cache tensor
// keeps the layout arithmetic the same whatever float type the cache holds.
size_t bytes(const ggml_tensor * t, int64_t elements) {
    return static_cast<size_t>(elements) * ggml_element_size(t);
}

ggml_tensor * input(ggml_tensor * t, const char * name) {
    graph::set_name(t, name);
    ggml_set_input(t);
    return t;
}

} // namespace

BatchedCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                 const KvCache & kv, int t_max, int batch) {
    BatchedCrossKvGraph g;
    if (ctx == nullptr || t_max <= 0 || batch <= 0 || kv.cross_k == nullptr) {
        return g;
    }
    // One row of one layer takes block elements. With d = 320, t_max = 100 and batch = 4, block is
    // 32000, layer 2 starts at 2 * 4 * 32000 = 256000 and its row 3 at 352000.
    const int64_t d = hp.dec_d_model, block = int64_t{t_max} * d;
    g.adapted = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t_max, batch), "dec.encoder_out");
    g.graph = ggml_new_graph_custom(ctx, cross_graph_nodes, false);
    if (g.graph == nullptr) {
        return g;
    }
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayer & layer = w.dec_layers[static_cast<size_t>(l)];
        const int64_t offset = int64_t{l} * batch * block;
        for (auto [weight, cache] :
             {std::pair{layer.cross_k, kv.cross_k}, std::pair{layer.cross_v, kv.cross_v}}) {
            ggml_tensor * view = ggml_view_3d(ctx, cache, d, t_max, batch, bytes(cache, d),
                                              bytes(cache, block), bytes(cache, offset));
            // No later node uses the copy, so it has to be expanded into the graph here or it
            // would never run. ggml_cpy also converts to the cache's type.
            ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_mul_mat(ctx, weight, g.adapted), view));
        }
    }
    return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int n_kv, int t_max, int batch, bool flash) {
    BatchedStepGraph g;
    // attend below has just the flash form and no softmax fallback, so a session without flash
    // attention is turned away here.
    if (!flash) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming step(batched): requires flash path");
        return g;
    }
    if (ctx == nullptr || n_kv <= 0 || t_max <= 0 || batch <= 0 || kv.self_k == nullptr) {
        return g;
    }
    const Heads h = heads_of(hp);
    const int64_t b = batch;
    g.tokens = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b), "step.token_ids");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b), "step.pos_ids");
    // One slot index per row: rows may write at different cache positions in the same step.
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, b), "step.kv_idx");
    // All rows read the same n_kv slots, so the mask is what hides the slots a shorter row has not
    // filled. The two unit axes stand for the single query and for the heads, over which the mask
    // is broadcast.
    g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, b), "step.self_mask");
    g.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, 1, 1, b), "step.cross_mask");
    // Uploaded once per graph and read by every step: kept so the allocator never hands its memory on.
    ggml_set_output(g.cross_mask);
    g.graph = ggml_new_graph_custom(ctx, step_graph_nodes, false);
    if (g.graph == nullptr) {
        return g;
    }
    // [hd, n, H, B] views of a cache whose rows are d wide.
    const auto heads_view = [&](ggml_tensor * base, ggml_tensor * cache, int64_t n, int64_t batch_stride,
                                int64_t offset) {
        // Heads lie side by side within a cache row, so the position stride (d) is larger than the
        // head stride (hd). The view swaps the two axes by strides alone, and ggml_cont then packs
        // the result. base is what gets viewed; cache supplies the element size.
        return ggml_cont(ctx,
                         ggml_view_4d(ctx, base, h.dim, n, h.n, b, bytes(cache, h.d), bytes(cache, h.dim),
                                      bytes(cache, batch_stride), bytes(cache, offset)));
    };
    // [hd, H, B] -> [hd, 1, H, B]: one query per row.
    const auto queries = [&](ggml_tensor * q) {
        // ggml_permute names the target axis of each source axis: H goes to 2, B to 3 and the
        // trailing unit axis to 1.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, h.dim, h.n, b, 1), 0, 2, 3, 1));
    };
    const auto attend = [&](ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask) {
        // Zeros appended to q and k add nothing to their dot products, and those appended to v
        // give zero columns that are cut off below. The scale therefore stays that of the unpadded
        // dim.
        if (h.padded > h.dim) {
            const int pad = static_cast<int>(h.padded - h.dim);
            q = ggml_pad(ctx, q, pad, 0, 0, 0);
            k = ggml_pad(ctx, k, pad, 0, 0, 0);
            v = ggml_pad(ctx, v, pad, 0, 0, 0);
        }
        ggml_tensor * out =
            ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(h.dim)), 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        if (h.padded > h.dim) {
            out = ggml_cont(ctx, ggml_view_4d(ctx, out, h.dim, out->ne[1], out->ne[2], out->ne[3], out->nb[1],
                                              out->nb[2], out->nb[3], 0));
        }
        // Flash attention returns [hd, H, 1, B], with the heads of a row already adjacent, so a
        // reshape is enough to join them to width d.
        return ggml_reshape_2d(ctx, out, h.d, b);
    };
    const auto norm = [&](ggml_tensor * x, ggml_tensor * weight) {
        return graph::layer_norm(ctx, x, weight, nullptr);
    };

    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.tokens); // [d, B]
    // The stride uses the full capacity n_ctx, not n_kv, because rows keep their place while n_kv,
    // the part being read, may differ between graphs.
    const int64_t self_block = int64_t{kv.n_ctx} * h.d;
    const int64_t cross_block = int64_t{t_max} * h.d;
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayer & layer = w.dec_layers[static_cast<size_t>(l)];
        ggml_tensor * y = norm(x, layer.norm_self);
        ggml_tensor * q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.self_q, y), h.dim, h.n, b);
        ggml_tensor * k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.self_k, y), h.dim, h.n, b);
        ggml_tensor * v = ggml_mul_mat(ctx, layer.self_v, y);
        // Rope takes one position per index of the third axis, which is still the row here.
        // Rotation must come before queries() moves B to the fourth axis.
        q = queries(rotate(ctx, q, g.positions, hp));
        k = rotate(ctx, k, g.positions, hp);
        const int64_t self_at = int64_t{l} * b * self_block;
        const auto layer_rows = [&](ggml_tensor * cache) {
            return ggml_view_3d(ctx, cache, h.d, kv.n_ctx, b, bytes(cache, h.d), bytes(cache, self_block),
                                bytes(cache, self_at));
        };
        // Row b of the new keys lands in slot kv_idx[b] of that row's own block, leaving its other
        // slots untouched.
        ggml_tensor * k_rows = ggml_set_rows(ctx, layer_rows(kv.self_k),
                                             ggml_reshape_3d(ctx, ggml_cont(ctx, k), h.d, 1, b), g.kv_idx);
        ggml_tensor * v_rows =
            ggml_set_rows(ctx, layer_rows(kv.self_v), ggml_reshape_3d(ctx, v, h.d, 1, b), g.kv_idx);
        ggml_build_forward_expand(g.graph, k_rows);
        ggml_build_forward_expand(g.graph, v_rows);
        // Reading through the result of the write, not through the cache tensor, makes the
        // attention depend on this step's token being stored first. The offset is 0 because k_rows
        // already starts at self_at.
        ggml_tensor * keys = heads_view(k_rows, kv.self_k, n_kv, self_block, 0);
        ggml_tensor * values = heads_view(v_rows, kv.self_v, n_kv, self_block, 0);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.self_out, attend(q, keys, values, g.self_mask)));

        y = norm(x, layer.norm_cross);
        ggml_tensor * cq = queries(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.cross_q, y), h.dim, h.n, b));
        // Must equal the offset the cross graph wrote to. The base here is the whole cache, so the
        // layer offset is passed on to the view.
        const int64_t cross_at = int64_t{l} * b * cross_block;
        ggml_tensor * ck = heads_view(kv.cross_k, kv.cross_k, t_max, cross_block, cross_at);
        ggml_tensor * cv = heads_view(kv.cross_v, kv.cross_v, t_max, cross_block, cross_at);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.cross_out, attend(cq, ck, cv, g.cross_mask)));

        y = norm(x, layer.norm_ffn);
        x = ggml_add(ctx, x,
                     ffn_swiglu(ctx, y, layer.fc1_w, layer.fc1_b, layer.fc2_w, layer.fc2_b, hp.dec_ffn_dim));
    }
    ggml_tensor * logits = ggml_mul_mat(ctx, w.lm_head, norm(x, w.dec_final_norm));
    // The maximum is taken over the vocabulary axis, giving one id per row, so a step reads back B
    // integers instead of the logits.
    g.argmax = ggml_argmax(ctx, logits);
    graph::set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

} // namespace murmex::moonshine_streaming
