/*
 * Copies the Q, K and V weights of an encoder layer into one tensor, and the cross-attention K and
 * V of a decoder layer into another, so that one product can replace several. joins_of picks the
 * layers that qualify, join_attention_inputs creates and allocates the joined tensors, and fill
 * copies the data through host memory. It must run after the separate weights have been loaded,
 * since it reads their contents.
 */
#include "arch/whisper/whisper.h"

#include "core/log.h"
#include "core/repacked_weights.h"

#include <ggml-backend.h>

#include <cstdint>
#include <vector>

namespace murmex::whisper {
namespace {

// Weights of one input joined row after row into `*weight`, their biases into `*bias`; a null bias is zero
// (Whisper's K projections have none).
struct Join {
    std::vector<const ggml_tensor *> weights;
    std::vector<const ggml_tensor *> biases;
    ggml_tensor ** weight = nullptr;
    ggml_tensor ** bias = nullptr;
};

bool same_type(const ggml_tensor * a, const ggml_tensor * b) {
    return a != nullptr && b != nullptr && a->type == b->type;
}

bool f32_bias(const ggml_tensor * b) {
    return b != nullptr && b->type == GGML_TYPE_F32;
}

// The joins hold addresses of fields inside the layers, so the layer vectors must not be resized
// while the list is in use. Layers that do not qualify are left out.
std::vector<Join> joins_of(Weights & w) {
    std::vector<Join> out;
    for (EncoderLayer & l : w.enc_layers) {
        if (joins_encoder_qkv(l)) {
            out.push_back({{l.q_w, l.k_w, l.v_w}, {l.q_b, nullptr, l.v_b}, &l.qkv_w, &l.qkv_b});
        }
    }
    for (DecoderLayer & l : w.dec_layers) {
        if (joins_cross_kv(l)) {
            out.push_back({{l.cross_k_w, l.cross_v_w}, {nullptr, l.cross_v_b}, &l.cross_kv_w, &l.cross_kv_b});
        }
    }
    return out;
}

void fill(const Join & j, std::vector<uint8_t> & bytes) {
    bytes.assign(ggml_nbytes(*j.weight), 0);
    size_t at = 0;
    for (const ggml_tensor * t : j.weights) {
        ggml_backend_tensor_get(t, bytes.data() + at, 0, ggml_nbytes(t));
        at += ggml_nbytes(t);
    }
    ggml_backend_tensor_set(*j.weight, bytes.data(), 0, bytes.size());
    bytes.assign(ggml_nbytes(*j.bias), 0);
    at = 0;
    for (size_t i = 0; i < j.weights.size(); ++i) {
        if (j.biases[i] != nullptr) {
            ggml_backend_tensor_get(j.biases[i], bytes.data() + at, 0, ggml_nbytes(j.biases[i]));
        }
        // Advances even for a null bias, which keeps its stretch of zeros. With 512 rows each for
        // Q, K and V, the V bias starts at byte 2 * 512 * 4 = 4096.
        at += static_cast<size_t>(j.weights[i]->ne[1]) * sizeof(float);
    }
    ggml_backend_tensor_set(*j.bias, bytes.data(), 0, bytes.size());
}

} // namespace

bool joins_encoder_qkv(const EncoderLayer & l) {
    return same_type(l.q_w, l.k_w) && same_type(l.q_w, l.v_w) && f32_bias(l.q_b) && f32_bias(l.v_b);
}

bool joins_cross_kv(const DecoderLayer & l) {
    return same_type(l.cross_k_w, l.cross_v_w) && f32_bias(l.cross_v_b);
}

// The 512x512 products sit below the size the CPU back end keeps in panels; joined ones do not, and the
// graphs lose products and bias additions.
murmex_status join_attention_inputs(WhisperModel & model) {
    const std::vector<Join> joins = joins_of(model.weights);
    if (joins.empty()) {
        return MURMEX_STATUS_OK;
    }
    // Two tensors per join, weight and bias. The context holds descriptors only; the data goes
    // into the buffer below.
    ggml_init_params params{2 * joins.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<ggml_tensor *> products;
    for (const Join & j : joins) {
        int64_t rows = 0;
        for (const ggml_tensor * t : j.weights) {
            rows += t->ne[1];
        }
        *j.weight = ggml_new_tensor_2d(ctx, j.weights[0]->type, j.weights[0]->ne[0], rows);
        *j.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, rows);
        products.push_back(*j.weight);
    }
    ggml_backend_buffer_t buffer = alloc_weights_buffer(ctx, products, model.primary_backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper: no buffer for the joined attention weights");
        // The layers already point into `ctx`, so these pointers are cleared before it is freed.
        for (const Join & j : joins) {
            *j.weight = nullptr;
            *j.bias = nullptr;
        }
        ggml_free(ctx);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<uint8_t> bytes;
    for (const Join & j : joins) {
        fill(j, bytes);
    }
    // Handed to the model only now, once every joined tensor is filled.
    model.joined_ctx = ctx;
    model.joined_buffer = buffer;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
