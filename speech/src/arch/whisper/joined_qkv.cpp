#include "arch/whisper/whisper.h"

#include "core/log.h"
#include "core/repacked_weights.h"

#include <ggml-backend.h>

#include <cstdint>
#include <vector>

namespace murmex::whisper {
namespace {

// Appends `t`'s bytes to `out` at `offset`.
void read_into(const ggml_tensor * t, std::vector<uint8_t> & out, size_t offset) {
    ggml_backend_tensor_get(t, out.data() + offset, 0, ggml_nbytes(t));
}

} // namespace

bool joins_encoder_qkv(const EncoderLayer & l) {
    return l.q_w != nullptr && l.k_w != nullptr && l.v_w != nullptr && l.q_w->type == l.k_w->type &&
           l.q_w->type == l.v_w->type && l.q_b != nullptr && l.v_b != nullptr &&
           l.q_b->type == GGML_TYPE_F32 && l.v_b->type == GGML_TYPE_F32;
}

// Three 512x512 products sit below the size the CPU back end keeps in panels; one 512x1536 product does
// not, and the graph loses two products and a bias per layer.
murmex_status join_encoder_qkv(WhisperModel & model) {
    std::vector<EncoderLayer *> layers;
    for (EncoderLayer & l : model.weights.enc_layers) {
        if (joins_encoder_qkv(l)) {
            layers.push_back(&l);
        }
    }
    if (layers.empty()) {
        return MURMEX_STATUS_OK;
    }
    ggml_init_params params{2 * layers.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<ggml_tensor *> products;
    for (EncoderLayer * l : layers) {
        const int64_t e = l->q_w->ne[0];
        const int64_t rows = l->q_w->ne[1] + l->k_w->ne[1] + l->v_w->ne[1];
        ggml_tensor * w = ggml_new_tensor_2d(ctx, l->q_w->type, e, rows);
        ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, rows);
        products.push_back(w);
        l->qkv_w = w;
        l->qkv_b = b;
    }
    ggml_backend_buffer_t buffer = alloc_weights_buffer(ctx, products, model.primary_backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper: no buffer for the joined attention weights");
        for (EncoderLayer * l : layers) {
            l->qkv_w = nullptr;
            l->qkv_b = nullptr;
        }
        ggml_free(ctx);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<uint8_t> bytes;
    for (EncoderLayer * l : layers) {
        bytes.assign(ggml_nbytes(l->qkv_w), 0);
        read_into(l->q_w, bytes, 0);
        read_into(l->k_w, bytes, ggml_nbytes(l->q_w));
        read_into(l->v_w, bytes, ggml_nbytes(l->q_w) + ggml_nbytes(l->k_w));
        ggml_backend_tensor_set(l->qkv_w, bytes.data(), 0, bytes.size());
        // Whisper's K projection has no bias: its part stays zero.
        bytes.assign(ggml_nbytes(l->qkv_b), 0);
        read_into(l->q_b, bytes, 0);
        read_into(l->v_b, bytes, ggml_nbytes(l->q_b) + static_cast<size_t>(l->k_w->ne[1]) * sizeof(float));
        ggml_backend_tensor_set(l->qkv_b, bytes.data(), 0, bytes.size());
    }
    model.joined_ctx = ctx;
    model.joined_buffer = buffer;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
