/*
 * Finds the diarizer's tensors by name in a ggml context, checks them against the hyperparameters
 * and stores the pointers, then folds each conformer block's batch norm into one scale and one
 * shift per channel. load_embedded reads the hyperparameters first, since they give the expected
 * shapes, and binds encoder and head under one prefix. Binding needs only tensor headers, whereas
 * folding reads values and so must wait until the data sits in back-end buffers. The folded
 * tensors have a context and buffer of their own, which the caller receives and free_folded
 * releases when they are kept in SortformerWeights.
 */
#include "arch/sortformer/sortformer.h"

#include "core/bind_table.h"
#include "core/bind_tensor.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace murmex::sortformer {

namespace {

// Short names for the binding tables below. The kind decides which element types accepted_types
// allows for a tensor.
constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;

// Holds what all lookups of one binding pass share. Each call returns false on failure, so calls
// chained with && stop at the first tensor that does not fit, and that one is named in the log.
struct Binder {
    ggml_context * ctx;
    std::string prefix;

    // Binds prefix + name (its %d replaced by `layer`) with the given kind and ne; shape {} skips the
    // shape check.
    bool operator()(ggml_tensor *& slot, const char * name, int layer, WeightKind kind,
                    std::initializer_list<int64_t> shape) const {
        char rel[160];
        // With the prefix "sortformer." and layer 2, "enc.blocks.%d.norm_ff1.weight" becomes
        // "sortformer.enc.blocks.2.norm_ff1.weight". Names without %d ignore the layer, so callers
        // pass 0 for them.
        std::snprintf(rel, sizeof(rel), name, layer);
        const std::string full = prefix + rel;
        // On this path only the presence of the tensor is tested and the kind plays no part; the
        // caller has to check the dimensions it relies on.
        if (shape.size() == 0) {
            slot = ggml_get_tensor(ctx, full.c_str());
            if (slot == nullptr) {
                log(MURMEX_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
                return false;
            }
            return true;
        }
        const std::span<const ggml_type> types = accepted_types(kind);
        slot = bind_tensor(ctx, full.c_str(), types.data(), types.size(), shape.begin(), shape.size(),
                           family_name);
        return slot != nullptr;
    }
};

// Every tensor of one conformer block, with the shapes the shared block builder indexes by.
bool bind_block(const Binder & b, const parakeet::HParams & fc, int64_t ff, int i, ConformerLayerWeights & l,
                BatchNormTensors & bn) {
    // Shapes are in ggml order with the input width first, so a matrix from d to ff is {d, ff} and
    // the way back is {ff, d}.
    const int64_t d = fc.d_model;
    const int64_t h = fc.n_heads;
    const int64_t k = fc.conv_kernel;
    // The position biases hold one vector of d / h values per head. The first pointwise
    // convolution widens to 2 * d channels, while the depthwise one and the second pointwise one
    // take d. The four batch-norm tensors go into bn and not into l, because the graph uses the
    // folded pair computed from them later.
    return b(l.ff1_norm_w, "enc.blocks.%d.norm_ff1.weight", i, V, {d}) &&
           b(l.ff1_norm_b, "enc.blocks.%d.norm_ff1.bias", i, V, {d}) &&
           b(l.ff1_linear1_w, "enc.blocks.%d.ff1.linear1.weight", i, M, {d, ff}) &&
           b(l.ff1_linear2_w, "enc.blocks.%d.ff1.linear2.weight", i, M, {ff, d}) &&
           b(l.attn_norm_w, "enc.blocks.%d.norm_attn.weight", i, V, {d}) &&
           b(l.attn_norm_b, "enc.blocks.%d.norm_attn.bias", i, V, {d}) &&
           b(l.q_w, "enc.blocks.%d.attn.linear_q.weight", i, M, {d, d}) &&
           b(l.k_w, "enc.blocks.%d.attn.linear_k.weight", i, M, {d, d}) &&
           b(l.v_w, "enc.blocks.%d.attn.linear_v.weight", i, M, {d, d}) &&
           b(l.out_w, "enc.blocks.%d.attn.linear_out.weight", i, M, {d, d}) &&
           b(l.pos_w, "enc.blocks.%d.attn.linear_pos.weight", i, M, {d, d}) &&
           b(l.pos_bias_u, "enc.blocks.%d.attn.pos_bias_u", i, V, {d / h, h}) &&
           b(l.pos_bias_v, "enc.blocks.%d.attn.pos_bias_v", i, V, {d / h, h}) &&
           b(l.conv_norm_w, "enc.blocks.%d.norm_conv.weight", i, V, {d}) &&
           b(l.conv_norm_b, "enc.blocks.%d.norm_conv.bias", i, V, {d}) &&
           b(l.pw1_w, "enc.blocks.%d.conv.pointwise1.weight", i, C, {1, d, 2 * d}) &&
           b(l.dw_w, "enc.blocks.%d.conv.depthwise.weight", i, C, {k, 1, d}) &&
           b(l.pw2_w, "enc.blocks.%d.conv.pointwise2.weight", i, C, {1, d, d}) &&
           b(bn.weight, "enc.blocks.%d.conv.bn.weight", i, V, {d}) &&
           b(bn.bias, "enc.blocks.%d.conv.bn.bias", i, V, {d}) &&
           b(bn.running_mean, "enc.blocks.%d.conv.bn.running_mean", i, V, {d}) &&
           b(bn.running_var, "enc.blocks.%d.conv.bn.running_var", i, V, {d}) &&
           b(l.ff2_norm_w, "enc.blocks.%d.norm_ff2.weight", i, V, {d}) &&
           b(l.ff2_norm_b, "enc.blocks.%d.norm_ff2.bias", i, V, {d}) &&
           b(l.ff2_linear1_w, "enc.blocks.%d.ff2.linear1.weight", i, M, {d, ff}) &&
           b(l.ff2_linear2_w, "enc.blocks.%d.ff2.linear2.weight", i, M, {ff, d}) &&
           b(l.out_norm_w, "enc.blocks.%d.norm_out.weight", i, V, {d}) &&
           b(l.out_norm_b, "enc.blocks.%d.norm_out.bias", i, V, {d}) &&
           b(l.ff1_linear1_b, "enc.blocks.%d.ff1.linear1.bias", i, V, {ff}) &&
           b(l.ff1_linear2_b, "enc.blocks.%d.ff1.linear2.bias", i, V, {d}) &&
           b(l.q_b, "enc.blocks.%d.attn.linear_q.bias", i, V, {d}) &&
           b(l.k_b, "enc.blocks.%d.attn.linear_k.bias", i, V, {d}) &&
           b(l.v_b, "enc.blocks.%d.attn.linear_v.bias", i, V, {d}) &&
           b(l.out_b, "enc.blocks.%d.attn.linear_out.bias", i, V, {d}) &&
           b(l.pw1_b, "enc.blocks.%d.conv.pointwise1.bias", i, V, {2 * d}) &&
           b(l.dw_b, "enc.blocks.%d.conv.depthwise.bias", i, V, {d}) &&
           b(l.pw2_b, "enc.blocks.%d.conv.pointwise2.bias", i, V, {d}) &&
           b(l.ff2_linear1_b, "enc.blocks.%d.ff2.linear1.bias", i, V, {ff}) &&
           b(l.ff2_linear2_b, "enc.blocks.%d.ff2.linear2.bias", i, V, {d});
}

// Copies a tensor's values to host memory. It refuses a missing tensor, a type other than F32, and
// a tensor without a buffer, which is the state of a context that has been bound but not yet
// allocated.
bool read_f32(const ggml_tensor * t, std::vector<float> & out) {
    if (t == nullptr || t->type != GGML_TYPE_F32 || t->buffer == nullptr) {
        return false;
    }
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    // Reads through the back end, as the data need not lie in memory the host can address
    // directly.
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return true;
}

} // namespace

// Each handle is set to null once freed, so a second call does nothing, and neither does a call on
// weights that were never folded.
void SortformerWeights::free_folded() {
    if (folded_buffer != nullptr) {
        ggml_backend_buffer_free(folded_buffer);
        folded_buffer = nullptr;
    }
    if (folded_ctx != nullptr) {
        ggml_free(folded_ctx);
        folded_ctx = nullptr;
    }
}

// A null prefix counts as an empty one. The status says whether the whole encoder was bound; after
// an error the encoder may be filled in part and should not be used.
murmex_status bind_conformer_tensors(ggml_context * ctx, const parakeet::HParams & fc,
                                     parakeet::EncoderWeights & encoder, std::vector<BatchNormTensors> & bn,
                                     const char * prefix, int64_t d_ff, int64_t channels) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const Binder b{ctx, prefix != nullptr ? prefix : ""};
    conformer::PreEncodeWeights & p = encoder.pre_encode;
    // ggml's convolutions abort on mismatched channels, so the subsampling front is bound with its shapes.
    const int64_t c = channels;
    // The first kernel takes one input channel. Kernels 2 and 5 are depthwise, with one input
    // channel for each of c outputs, and 3 and 6 are pointwise from c to c. The input width of
    // pre_encode.out is left open, so its output width is compared separately, at the end of the
    // chain where the pointer is known to be set.
    if (!(b(p.conv0_w, "enc.pre_encode.conv.0.weight", 0, C, {3, 3, 1, c}) &&
          b(p.conv0_b, "enc.pre_encode.conv.0.bias", 0, V, {c}) &&
          b(p.conv2_w, "enc.pre_encode.conv.2.weight", 0, C, {3, 3, 1, c}) &&
          b(p.conv2_b, "enc.pre_encode.conv.2.bias", 0, V, {c}) &&
          b(p.conv3_w, "enc.pre_encode.conv.3.weight", 0, C, {1, 1, c, c}) &&
          b(p.conv3_b, "enc.pre_encode.conv.3.bias", 0, V, {c}) &&
          b(p.conv5_w, "enc.pre_encode.conv.5.weight", 0, C, {3, 3, 1, c}) &&
          b(p.conv5_b, "enc.pre_encode.conv.5.bias", 0, V, {c}) &&
          b(p.conv6_w, "enc.pre_encode.conv.6.weight", 0, C, {1, 1, c, c}) &&
          b(p.conv6_b, "enc.pre_encode.conv.6.bias", 0, V, {c}) &&
          b(p.out_w, "enc.pre_encode.out.weight", 0, M, {}) &&
          b(p.out_b, "enc.pre_encode.out.bias", 0, V, {fc.d_model}) && p.out_w->ne[1] == fc.d_model)) {
        // The binder has already logged a missing or misshapen tensor; only the width comparison
        // above has no message of its own.
        if (p.out_w != nullptr && p.out_w->ne[1] != fc.d_model) {
            log(MURMEX_LOG_ERROR, "sortformer: pre_encode.out width %lld is not d_model %d",
                static_cast<long long>(p.out_w->ne[1]), fc.d_model);
        }
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // A block count beyond the file's tensors fails at the first missing block, before anything large
    // is reserved.
    encoder.layers.clear();
    // Cleared together with the layers: entry i of both lists belongs to the same block, and
    // folding refuses lists of different length.
    bn.clear();
    for (int i = 0; i < fc.n_layers; ++i) {
        // Filled as locals and appended only when the whole block has been bound, so the lists
        // never hold a partial block.
        ConformerLayerWeights l;
        BatchNormTensors n;
        if (!bind_block(b, fc, d_ff, i, l, n)) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        encoder.layers.push_back(l);
        bn.push_back(n);
    }
    return MURMEX_STATUS_OK;
}

// Binds the projection from encoder width to transformer width, then the blocks, then the output
// layers. A null prefix is treated as empty here too.
murmex_status bind_transformer_tensors(ggml_context * ctx, const HParams & hp, HeadWeights & head,
                                       const char * prefix) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const Binder b{ctx, prefix != nullptr ? prefix : ""};
    // The four sizes every shape below is built from: encoder width, transformer width,
    // feed-forward width and speaker count.
    const int64_t E = hp.enc_d_model;
    const int64_t D = hp.tf_d_model;
    const int64_t F = hp.tf_d_ff;
    const int64_t S = hp.max_speakers;
    if (!(b(head.encoder_proj_w, "diar.encoder_proj.weight", 0, M, {E, D}) &&
          b(head.encoder_proj_b, "diar.encoder_proj.bias", 0, V, {D}))) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    head.layers.clear();
    // As in the encoder, a block count larger than the file holds ends at the first missing name,
    // with only complete blocks in the list.
    for (int i = 0; i < hp.tf_n_layers; ++i) {
        TransformerLayerWeights l;
        if (!(b(l.norm_1_w, "tf.blocks.%d.norm_1.weight", i, V, {D}) &&
              b(l.norm_1_b, "tf.blocks.%d.norm_1.bias", i, V, {D}) &&
              b(l.q_w, "tf.blocks.%d.attn.q.weight", i, M, {D, D}) &&
              b(l.q_b, "tf.blocks.%d.attn.q.bias", i, V, {D}) &&
              b(l.k_w, "tf.blocks.%d.attn.k.weight", i, M, {D, D}) &&
              b(l.k_b, "tf.blocks.%d.attn.k.bias", i, V, {D}) &&
              b(l.v_w, "tf.blocks.%d.attn.v.weight", i, M, {D, D}) &&
              b(l.v_b, "tf.blocks.%d.attn.v.bias", i, V, {D}) &&
              b(l.out_w, "tf.blocks.%d.attn.out.weight", i, M, {D, D}) &&
              b(l.out_b, "tf.blocks.%d.attn.out.bias", i, V, {D}) &&
              b(l.norm_2_w, "tf.blocks.%d.norm_2.weight", i, V, {D}) &&
              b(l.norm_2_b, "tf.blocks.%d.norm_2.bias", i, V, {D}) &&
              b(l.ff_in_w, "tf.blocks.%d.ff.in.weight", i, M, {D, F}) &&
              b(l.ff_in_b, "tf.blocks.%d.ff.in.bias", i, V, {F}) &&
              b(l.ff_out_w, "tf.blocks.%d.ff.out.weight", i, M, {F, D}) &&
              b(l.ff_out_b, "tf.blocks.%d.ff.out.bias", i, V, {D}))) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        head.layers.push_back(l);
    }
    // The speaker count is part of the shapes, so a file whose heads are 4 wide is refused when
    // its key says 3.
    if (!(b(head.fc1_w, "diar.fc1.weight", 0, M, {D, D}) && b(head.fc1_b, "diar.fc1.bias", 0, V, {D}) &&
          b(head.single_spk_head_w, "diar.single_spk_head.weight", 0, M, {D, S}) &&
          b(head.single_spk_head_b, "diar.single_spk_head.bias", 0, V, {S}) &&
          b(head.spk_head_w, "diar.spk_head.weight", 0, M, {2 * D, S}) &&
          b(head.spk_head_b, "diar.spk_head.bias", 0, V, {S}))) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    return MURMEX_STATUS_OK;
}

// Needs only the key section and the tensor headers. The caller then allocates the context, loads
// the data and calls fold_embedded_batch_norm, in that order.
murmex_status load_embedded(const gguf_context * gguf, ggml_context * ctx, const char * prefix,
                            SortformerWeights & w) {
    if (gguf == nullptr || ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status s = read_hparams(gguf, w.hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Derived before binding, which takes the encoder width, head count, kernel size and block
    // count from it.
    w.fc = fastconformer_hparams(w.hp);
    if (const murmex_status s =
            bind_conformer_tensors(ctx, w.fc, w.encoder, w.batch_norms, prefix, w.hp.enc_d_ff,
                                   w.hp.enc_subsampling_channels);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Runs only after the encoder has been bound, so the first error in the file decides the
    // status.
    return bind_transformer_tensors(ctx, w.hp, w.head, prefix);
}

// Inference batch norm, gamma * (x - mean) / sqrt(var + eps) + beta, is linear in x and so equals
// scale * x + shift. With gamma 3, beta 1, mean 2 and a variance close to 4, the scale is about
// 1.5 and the shift about 1 - 2 * 1.5 = -2.
murmex_status fold_batch_norm(std::vector<ConformerLayerWeights> & layers,
                              const std::vector<BatchNormTensors> & bn, int64_t channels,
                              ggml_backend_t backend, ggml_context ** out_ctx,
                              ggml_backend_buffer_t * out_buffer) {
    // Comes before the argument checks, so with no blocks the outputs may be null and are left
    // untouched.
    if (layers.empty()) {
        return MURMEX_STATUS_OK;
    }
    if (bn.size() != layers.size() || backend == nullptr || out_ctx == nullptr || out_buffer == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Room for two tensor headers per block plus a small reserve. The last field is no_alloc,
    // which leaves the data to the back-end buffer.
    ggml_init_params params{layers.size() * ggml_tensor_overhead() * 2 + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        log(MURMEX_LOG_ERROR, "sortformer: batch-norm context allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // All tensors must exist before the allocation below, which places everything in the context
    // at once.
    for (ConformerLayerWeights & l : layers) {
        l.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
        l.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        ggml_free(ctx);
        // The pointers led into the context just freed, so they are reset. The output handles have
        // not been written yet and the caller has nothing to release.
        for (ConformerLayerWeights & l : layers) {
            l.bn_scale = l.bn_shift = nullptr;
        }
        log(MURMEX_LOG_ERROR, "sortformer: batch-norm buffer allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    *out_ctx = ctx;
    *out_buffer = buffer;
    // The caller already owns the context and buffer at this point. If a block fails below, it
    // still has both handles to free, and the layers keep pointing into them.
    std::vector<float> gamma, beta, mean, var;
    std::vector<float> scale(static_cast<size_t>(channels)), shift(static_cast<size_t>(channels));
    for (size_t i = 0; i < layers.size(); ++i) {
        // Every array must have exactly one value per channel, since the loop below indexes all
        // four by the size of scale. The host vectors are reused from block to block.
        if (!read_f32(bn[i].weight, gamma) || !read_f32(bn[i].bias, beta) ||
            !read_f32(bn[i].running_mean, mean) || !read_f32(bn[i].running_var, var) ||
            gamma.size() != scale.size() || beta.size() != scale.size() || mean.size() != scale.size() ||
            var.size() != scale.size()) {
            log(MURMEX_LOG_ERROR, "sortformer: batch norm of block %zu cannot be read", i);
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        for (size_t c = 0; c < scale.size(); ++c) {
            // The epsilon sits inside the root and keeps a variance of 0 finite: gamma 1 then
            // gives about 316.
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            // Computes beta - mean * scale with a single rounding; it uses the scale of the same
            // channel, which therefore has to be set first.
            shift[c] = std::fma(-mean[c], scale[c], beta[c]);
        }
        ggml_backend_tensor_set(layers[i].bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(layers[i].bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return MURMEX_STATUS_OK;
}

// The channel count is the encoder width, the same size the batch-norm tensors were bound with.
// Call it after load_embedded and after the tensor data has been loaded. Passing the addresses of
// w's own folded fields lets free_folded do the cleanup.
murmex_status fold_embedded_batch_norm(SortformerWeights & w, ggml_backend_t backend, ggml_context ** out_ctx,
                                       ggml_backend_buffer_t * out_buffer) {
    return fold_batch_norm(w.encoder.layers, w.batch_norms, w.hp.enc_d_model, backend, out_ctx, out_buffer);
}

} // namespace murmex::sortformer
