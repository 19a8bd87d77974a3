#include "arch/moonshine/moonshine.h"

#include "core/bind_tensor.h"

#include <cstdio>
#include <initializer_list>

namespace murmex::moonshine {
namespace {

constexpr ggml_type matrix_types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
constexpr ggml_type conv_types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type vector_types[] = {GGML_TYPE_F32};

enum class Kind { matrix, conv, vector };

struct Binder {
    ggml_context * ctx;
    bool ok = true;

    ggml_tensor * bind(const char * name, Kind kind, std::initializer_list<int64_t> shape) {
        if (!ok) {
            return nullptr;
        }
        const ggml_type * types = kind == Kind::matrix ? matrix_types
                                  : kind == Kind::conv ? conv_types
                                                       : vector_types;
        const size_t n_types = kind == Kind::matrix ? std::size(matrix_types)
                               : kind == Kind::conv ? std::size(conv_types)
                                                    : std::size(vector_types);
        ggml_tensor * t = bind_tensor(ctx, name, types, n_types, shape.begin(), shape.size(), family_name);
        ok = t != nullptr;
        return t;
    }

    ggml_tensor * bind_layer(const char * format, int layer, Kind kind,
                             std::initializer_list<int64_t> shape) {
        char name[128];
        std::snprintf(name, sizeof name, format, layer);
        return bind(name, kind, shape);
    }
};

} // namespace

murmex_status build_weights(ggml_context * weight_ctx, const HParams & hp, Weights & w) {
    if (weight_ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t d = hp.enc_d_model;
    const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
    const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
    const int64_t fe = hp.enc_ffn_dim, fd = hp.dec_ffn_dim, vocab = hp.vocab_size;
    constexpr Kind M = Kind::matrix, C = Kind::conv, V = Kind::vector;

    Binder b{weight_ctx};
    w.conv0_w = b.bind("enc.conv.0.weight", C, {k0, 1, c0});
    w.conv1_w = b.bind("enc.conv.1.weight", C, {k1, c0, c1});
    w.conv1_b = b.bind("enc.conv.1.bias", V, {c1});
    w.conv2_w = b.bind("enc.conv.2.weight", C, {k2, c1, c2});
    w.conv2_b = b.bind("enc.conv.2.bias", V, {c2});
    w.groupnorm_w = b.bind("enc.conv.norm.weight", V, {d});
    w.groupnorm_b = b.bind("enc.conv.norm.bias", V, {d});
    w.enc_final_norm = b.bind("enc.final_norm.weight", V, {d});
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        EncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        l.norm_attn = b.bind_layer("enc.blocks.%d.norm_attn.weight", i, V, {d});
        l.q = b.bind_layer("enc.blocks.%d.attn.q.weight", i, M, {d, d});
        l.k = b.bind_layer("enc.blocks.%d.attn.k.weight", i, M, {d, d});
        l.v = b.bind_layer("enc.blocks.%d.attn.v.weight", i, M, {d, d});
        l.out = b.bind_layer("enc.blocks.%d.attn.out.weight", i, M, {d, d});
        l.norm_ffn = b.bind_layer("enc.blocks.%d.norm_ffn.weight", i, V, {d});
        l.fc1_w = b.bind_layer("enc.blocks.%d.ffn.fc1.weight", i, M, {d, fe});
        l.fc1_b = b.bind_layer("enc.blocks.%d.ffn.fc1.bias", i, V, {fe});
        l.fc2_w = b.bind_layer("enc.blocks.%d.ffn.fc2.weight", i, M, {fe, d});
        l.fc2_b = b.bind_layer("enc.blocks.%d.ffn.fc2.bias", i, V, {d});
    }
    w.token_embd = b.bind("dec.token_embd.weight", M, {d, vocab});
    w.dec_final_norm = b.bind("dec.final_norm.weight", V, {d});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        DecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        l.norm_self = b.bind_layer("dec.blocks.%d.norm_self.weight", i, V, {d});
        l.self_q = b.bind_layer("dec.blocks.%d.self_attn.q.weight", i, M, {d, d});
        l.self_k = b.bind_layer("dec.blocks.%d.self_attn.k.weight", i, M, {d, d});
        l.self_v = b.bind_layer("dec.blocks.%d.self_attn.v.weight", i, M, {d, d});
        l.self_out = b.bind_layer("dec.blocks.%d.self_attn.out.weight", i, M, {d, d});
        l.norm_cross = b.bind_layer("dec.blocks.%d.norm_cross.weight", i, V, {d});
        l.cross_q = b.bind_layer("dec.blocks.%d.cross_attn.q.weight", i, M, {d, d});
        l.cross_k = b.bind_layer("dec.blocks.%d.cross_attn.k.weight", i, M, {d, d});
        l.cross_v = b.bind_layer("dec.blocks.%d.cross_attn.v.weight", i, M, {d, d});
        l.cross_out = b.bind_layer("dec.blocks.%d.cross_attn.out.weight", i, M, {d, d});
        l.norm_ffn = b.bind_layer("dec.blocks.%d.norm_ffn.weight", i, V, {d});
        l.fc1_w = b.bind_layer("dec.blocks.%d.ffn.fc1.weight", i, M, {d, 2 * fd});
        l.fc1_b = b.bind_layer("dec.blocks.%d.ffn.fc1.bias", i, V, {2 * fd});
        l.fc2_w = b.bind_layer("dec.blocks.%d.ffn.fc2.weight", i, M, {fd, d});
        l.fc2_b = b.bind_layer("dec.blocks.%d.ffn.fc2.bias", i, V, {d});
    }
    return b.ok ? MURMEX_STATUS_OK : MURMEX_STATUS_GGUF_LOAD_ERROR;
}

} // namespace murmex::moonshine
