// The Canary-Qwen encoder: the shared FastConformer graph (no input scaling, attention over all frames,
// folded batch norm) and the perception projection into the language model's width.
#include "arch/canary_qwen/graphs.h"

#include "blocks/fastconformer_encoder.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>

namespace murmex::canary_qwen {
namespace {

parakeet::HParams encoder_params(const HParams & hp) {
    parakeet::HParams e;
    e.n_layers = hp.enc_n_layers;
    e.d_model = hp.enc_d_model;
    e.n_heads = hp.enc_n_heads;
    e.conv_kernel = hp.conv_kernel;
    e.subsampling_factor = hp.subsampling_factor;
    e.num_mels = hp.num_mels;
    return e;
}

ggml_tensor * mark_block(ggml_tensor * t, int32_t index) {
    if (t != nullptr) {
        ggml_format_name(t, "enc.block.%d.out", index);
        dump_mark_output(t);
    }
    return t;
}

} // namespace

void build_rel_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d_model, int64_t t) {
    const int64_t rows = t >= 1 ? 2 * t - 1 : 0;
    table.assign(static_cast<size_t>(rows) * static_cast<size_t>(std::max(d_model, 0)), 0.0f);
    inv_freq.assign(static_cast<size_t>(std::max(d_model / 2, 0)), 0.0f);
    if (d_model <= 1) {
        return;
    }
    for (size_t k = 0; k < inv_freq.size(); ++k) {
        inv_freq[k] = std::exp(-9.2103405f * static_cast<float>(2 * k) / static_cast<float>(d_model));
    }
    for (int64_t r = 0; r < rows; ++r) {
        const auto p = static_cast<float>(t - 1 - r);
        float * row = table.data() + r * d_model;
        for (size_t k = 0; k < inv_freq.size(); ++k) {
            row[2 * k] = std::sin(p * inv_freq[k]);
            row[2 * k + 1] = std::cos(p * inv_freq[k]);
        }
    }
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 int32_t precision, bool flash, const char * backend_name) {
    EncoderGraph out;
    if (ctx == nullptr || n_mel_frames < 1) {
        log(MURMEX_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
            static_cast<void *>(ctx), n_mel_frames);
        return out;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log(MURMEX_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
            hp.subsampling_factor, hp.num_mels);
        return out;
    }
    // The shared builder takes its flash choice from the environment, as the session's flag does.
    (void)flash;
    parakeet::EncoderGraph g;
    parakeet::build_encoder_graph(g, ctx, w.encoder, encoder_params(hp), n_mel_frames, precision, backend_name,
                                  nullptr, 1, 0);
    if (g.graph == nullptr || g.encoder_out == nullptr) {
        return out;
    }
    out.mel_in = g.mel_in;
    out.pos_emb_in = g.pos_emb_in;
    out.pre_encode_out = dump_mark_output(g.pre_encode_out);
    if (!g.block_outputs.empty()) {
        out.block0_out = mark_block(g.block_outputs.front(), 0);
    }
    if (g.block_mid_index >= 1) {
        out.block_mid_out = mark_block(g.block_mid_out, g.block_mid_index);
    }
    if (g.block_last_index >= 1) {
        out.block_last_out = mark_block(g.block_last_out, g.block_last_index);
    }
    ggml_tensor * x = g.encoder_out; // [D, T]: the last block's output, or the pre-encode's without blocks
    if (g.block_outputs.empty()) {
        ggml_set_name(x, "enc.pre_encode.out");
    }
    x->flags &= ~static_cast<int32_t>(GGML_TENSOR_FLAG_OUTPUT);
    out.final_out = ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_set_name(out.final_out, "enc.final");
    dump_mark_output(out.final_out);
    ggml_tensor * y = graph::linear(ctx, x, w.proj_w, w.proj_b);
    ggml_set_name(y, "perception.proj.out");
    ggml_set_output(y);
    ggml_build_forward_expand(g.graph, y);
    ggml_build_forward_expand(g.graph, out.final_out);
    out.output = y;
    out.graph = g.graph;
    return out;
}

} // namespace murmex::canary_qwen
