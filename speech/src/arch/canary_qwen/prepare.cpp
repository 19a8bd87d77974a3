// Weight preparation at load: batch norms folded into scale and shift, F16 convolution weights and (on a
// CPU primary) BF16 linear weights replaced by F32 copies. The source tensors stay in the weights buffer.
#include "arch/canary_qwen/model.h"

#include "core/backend_teardown.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>

namespace murmex::canary_qwen {
namespace {

// Vectors are bound as F32, so their bytes are the values.
bool read_f32(const ggml_tensor * t, std::vector<float> & out) {
    // A missing or non-F32 tensor is turned away before its bytes are read, and `out` then keeps
    // its old content, so a caller must test the result before using the vector.
    if (t == nullptr || t->type != GGML_TYPE_F32) {
        return false;
    }
    // Sizing by element count lets one vector serve tensor after tensor: a later, shorter read
    // leaves no stale tail behind.
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return true;
}

// The log texts that differ between the two promotions. `done` is itself the format string and
// must hold exactly one %zu for the tensor count; the other two are printed through "%s" and may
// hold anything.
struct PromotionMessages {
    const char * buffer_failed;
    const char * no_conversion;
    const char * done;
};

// Replaces every selected slot of `source` type by an F32 copy in a buffer of its own on the primary.
murmex_status promote(CanaryQwenModel & m, ggml_type source, const std::vector<ggml_tensor **> & candidates,
                      const PromotionMessages & text, ggml_context *& ctx, ggml_backend_buffer_t & buffer) {
    // A slot is the address of the model's own tensor pointer, so writing through it later rebinds
    // the model. Null slots and slots of another type drop out here, which lets callers list every
    // weight that might have the source type.
    std::vector<ggml_tensor **> selected;
    for (ggml_tensor ** slot : candidates) {
        if (*slot != nullptr && (*slot)->type == source) {
            selected.push_back(slot);
        }
    }
    if (selected.empty()) {
        return MURMEX_STATUS_OK;
    }
    // With no_alloc set, the context holds tensor headers only, so its size follows the number of
    // selected slots and not the size of the weights. The data lives in the backend buffer
    // allocated below.
    ggml_init_params params{selected.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ctx = ggml_init(params);
    if (ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<ggml_tensor *> copies;
    for (ggml_tensor ** slot : selected) {
        const ggml_tensor * src = *slot;
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(src), src->ne);
        if (t == nullptr) {
            ggml_free(ctx);
            ctx = nullptr;
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        ggml_set_name(t, src->name);
        copies.push_back(t);
    }
    // One call places all copies in a single buffer. If it fails, the context is freed and reset
    // too, so the caller's fields do not keep a context without a buffer.
    buffer = ggml_backend_alloc_ctx_tensors(ctx, m.primary_backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s", text.buffer_failed);
        ggml_free(ctx);
        ctx = nullptr;
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The ggml scheduler looks at this usage when it assigns operations: those reading these
    // tensors are preferably run on the backend that holds them.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // A source type without a conversion is no error. The slots are rewritten only in the loop
    // below, so at this point they still name the source tensors, and the model goes on with its
    // original weights.
    const ggml_to_float_t to_float = ggml_get_type_traits(source)->to_float;
    if (to_float == nullptr) {
        log(MURMEX_LOG_WARN, "%s", text.no_conversion);
        guarded_backend_buffer_free(buffer);
        buffer = nullptr;
        ggml_free(ctx);
        ctx = nullptr;
        return MURMEX_STATUS_OK;
    }
    // Both source types hold one element a block, so the copy goes in slices: the host scratch stays small
    // even for the token embedding.
    constexpr int64_t slice = int64_t{1} << 20;
    const size_t element_size = ggml_type_size(source);
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    for (size_t i = 0; i < selected.size(); ++i) {
        const ggml_tensor * src = *selected[i];
        const int64_t n = ggml_nelements(src);
        // A tensor of 2,500,000 elements goes in three slices of 1,048,576, 1,048,576 and 402,848.
        // The read offset counts in source elements and the write offset in floats. The slot is
        // switched after its last slice, so `src` stays the source throughout.
        for (int64_t first = 0; first < n; first += slice) {
            const int64_t count = std::min(slice, n - first);
            bytes.resize(static_cast<size_t>(count) * element_size);
            values.resize(static_cast<size_t>(count));
            ggml_backend_tensor_get(src, bytes.data(), static_cast<size_t>(first) * element_size, bytes.size());
            to_float(bytes.data(), values.data(), count);
            ggml_backend_tensor_set(copies[i], values.data(), static_cast<size_t>(first) * sizeof(float),
                                    values.size() * sizeof(float));
        }
        *selected[i] = copies[i];
    }
    log(MURMEX_LOG_INFO, text.done, selected.size());
    return MURMEX_STATUS_OK;
}

} // namespace

// Turns (x - mean) / sqrt(var + 1e-5) * weight + bias into x * scale + shift for every encoder
// layer. The new context and buffer are stored in the model as soon as they exist, and the error
// returns leave them there.
murmex_status fold_batch_norm(CanaryQwenModel & m) {
    std::vector<ConformerLayerWeights> & blocks = m.tensors.encoder.layers;
    if (blocks.empty()) {
        return MURMEX_STATUS_OK;
    }
    const int64_t d = m.hparams.enc_d_model;
    // Two headers a layer, one for scale and one for shift.
    ggml_init_params params{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
    m.folded_ctx = ggml_init(params);
    if (m.folded_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    for (ConformerLayerWeights & l : blocks) {
        l.bn_scale = ggml_new_tensor_1d(m.folded_ctx, GGML_TYPE_F32, d);
        l.bn_shift = ggml_new_tensor_1d(m.folded_ctx, GGML_TYPE_F32, d);
    }
    m.folded_buffer = ggml_backend_alloc_ctx_tensors(m.folded_ctx, m.backends.backends.back());
    if (m.folded_buffer == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> w, b, mean, var;
    std::vector<float> scale(static_cast<size_t>(d)), shift(static_cast<size_t>(d));
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Norms and layers are paired by index, so there must be a norm for each layer, and its
        // four vectors must hold at least `enc_d_model` values.
        const BatchNormTensors & bn = m.tensors.batch_norms[i];
        if (!read_f32(bn.weight, w) || !read_f32(bn.bias, b) || !read_f32(bn.running_mean, mean) ||
            !read_f32(bn.running_var, var)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        for (size_t c = 0; c < scale.size(); ++c) {
            // With w = 2, var = 4, mean = 3 and b = 1, scale is about 1 and shift about -2. An
            // input of 5 then gives 3, the same as (5 - 3) / 2 * 2 + 1.
            scale[c] = w[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = std::fma(-mean[c], scale[c], b[c]);
        }
        ggml_backend_tensor_set(blocks[i].bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(blocks[i].bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return MURMEX_STATUS_OK;
}

murmex_status promote_f16_conv_weights(CanaryQwenModel & m) {
    if (m.primary_backend == nullptr) {
        return MURMEX_STATUS_OK;
    }
    // The slots point into the layer vector, which must not be resized until promote() has
    // returned.
    std::vector<ggml_tensor **> slots;
    for (ConformerLayerWeights & l : m.tensors.encoder.layers) {
        slots.insert(slots.end(), {&l.pw1_w, &l.dw_w, &l.pw2_w});
    }
    const PromotionMessages text = {"canary_qwen: conv F16->F32 promotion buffer alloc failed",
                                    "canary_qwen: no f16 to_float trait \xE2\x80\x94 skipping conv promotion",
                                    "canary_qwen: promoted %zu F16 conv weights to F32"};
    return promote(m, GGML_TYPE_F16, slots, text, m.promoted_conv_ctx, m.promoted_conv_buffer);
}

murmex_status promote_bf16_linear_weights(CanaryQwenModel & m) {
    // Other primaries keep their BF16 tensors; only on the CPU is the larger F32 copy made.
    if (m.primary_backend == nullptr || m.backends.primary_kind != DeviceKind::cpu) {
        return MURMEX_STATUS_OK;
    }
    Weights & w = m.tensors;
    std::vector<ggml_tensor **> slots = {&w.encoder.pre_encode.out_w};
    for (ConformerLayerWeights & l : w.encoder.layers) {
        slots.insert(slots.end(), {&l.ff1_linear1_w, &l.ff1_linear2_w, &l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.pos_w,
                                   &l.ff2_linear1_w, &l.ff2_linear2_w});
    }
    // The list covers encoder, projection, embedding and decoder alike, since promote() skips
    // whatever is not BF16.
    slots.insert(slots.end(), {&w.proj_w, &w.token_embd});
    for (DecoderLayerWeights & l : w.layers) {
        slots.insert(slots.end(), {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down});
    }
    const PromotionMessages text = {
        "canary_qwen: BF16\xE2\x86\x92" "F32 linear promotion buffer alloc failed",
        "canary_qwen: no bf16 to_float trait \xE2\x80\x94 skipping linear promotion",
        "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend"};
    return promote(m, GGML_TYPE_BF16, slots, text, m.promoted_linear_ctx, m.promoted_linear_buffer);
}

} // namespace murmex::canary_qwen
