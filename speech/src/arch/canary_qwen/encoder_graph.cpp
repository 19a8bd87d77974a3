// The Canary-Qwen encoder: the shared conformer pre-encode and blocks (no input scaling, attention over all
// frames, folded batch norm) and the perception projection into the language model's width.
#include "arch/canary_qwen/graphs.h"

#include "blocks/fastconformer_encoder.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>

namespace murmex::canary_qwen {
namespace {

constexpr size_t encoder_graph_nodes = 16384;

// Used only to ask the shared encoder for its switch bytes. Fields not set here keep the defaults
// of parakeet::HParams.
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

// Fills the relative position table with one row per distance, from t-1 down to -(t-1): t = 3
// gives the five rows 2, 1, 0, -1, -2. Rows are contiguous and d_model wide, the layout of the
// pos_emb_in input. A t below 1 gives an empty table.
void build_rel_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d_model, int64_t t) {
    const int64_t rows = t >= 1 ? 2 * t - 1 : 0;
    // Negative widths are clamped before the cast, which would otherwise turn them into huge
    // sizes.
    table.assign(static_cast<size_t>(rows) * static_cast<size_t>(std::max(d_model, 0)), 0.0f);
    inv_freq.assign(static_cast<size_t>(std::max(d_model / 2, 0)), 0.0f);
    if (d_model <= 1) {
        return;
    }
    for (size_t k = 0; k < inv_freq.size(); ++k) {
        // Frequencies fall geometrically from 1 towards about 1/10000: d_model 4 gives 1 and 0.01.
        inv_freq[k] = std::exp(-9.2103405f * static_cast<float>(2 * k) / static_cast<float>(d_model));
    }
    for (int64_t r = 0; r < rows; ++r) {
        const auto p = static_cast<float>(t - 1 - r);
        float * row = table.data() + r * d_model;
        for (size_t k = 0; k < inv_freq.size(); ++k) {
            // Sine and cosine of one frequency sit side by side. With an odd d_model the last
            // column has no pair and keeps its zero.
            row[2 * k] = std::sin(p * inv_freq[k]);
            row[2 * k + 1] = std::cos(p * inv_freq[k]);
        }
    }
}

// Chains pre-encode, the conformer blocks and the projection for one recording. x stays [D, T]
// throughout, and any step that returns null makes the whole result empty.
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
    const conformer::SwitchBytes switches = parakeet::encoder_switch_bytes(encoder_params(hp), backend_name);
    // Time is the first axis, so the caller supplies all frames of one mel bin before those of the
    // next.
    out.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels);
    ggml_set_name(out.mel_in, "mel.in");
    ggml_set_input(out.mel_in);
    ggml_tensor * x =
        conformer::pre_encode(ctx, w.encoder.pre_encode, out.mel_in, switches, "enc.pre_encode", "canary_qwen", nullptr);
    if (x == nullptr) {
        return EncoderGraph{};
    }
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]); // [D, T]
    ggml_set_name(x, "enc.pre_encode.out");
    out.pre_encode_out = dump_mark_output(x);
    const auto n_blocks = static_cast<int32_t>(w.encoder.layers.size());
    if (n_blocks > 0) {
        const int64_t t = x->ne[1];
        // The table is sized by the frame count after subsampling, not by n_mel_frames: 100
        // remaining frames need 199 rows. Without blocks this input is not created.
        out.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * t - 1);
        ggml_set_name(out.pos_emb_in, "pos_emb.in");
        ggml_set_input(out.pos_emb_in);
        conformer::BlockConfig cfg;
        cfg.d_model = hp.enc_d_model;
        cfg.n_heads = hp.enc_n_heads;
        cfg.conv_kernel = hp.conv_kernel;
        cfg.flash_kv_type = precision;
        cfg.flash = flash ? 1 : 0;
        cfg.switches = switches;
        for (int32_t i = 0; i < n_blocks; ++i) {
            x = conformer::block(ctx, x, out.pos_emb_in, w.encoder.layers[static_cast<size_t>(i)], cfg, nullptr,
                                 nullptr);
            if (x == nullptr) {
                return EncoderGraph{};
            }
            if (i == 0) {
                out.block0_out = mark_block(x, i);
            }
            // Of 32 blocks, 0, 16 and 31 are marked; a lone block sets only block0_out.
            if (i == n_blocks / 2 && i != 0) {
                out.block_mid_out = mark_block(x, i);
            }
            if (i == n_blocks - 1 && i != 0) {
                out.block_last_out = mark_block(x, i);
            }
        }
    }
    // ggml_transpose only makes a view, so ggml_cont copies it into contiguous [T, D] memory. The
    // projection below still reads the untransposed x.
    out.final_out = ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_set_name(out.final_out, "enc.final");
    dump_mark_output(out.final_out);
    ggml_tensor * y = graph::linear(ctx, x, w.proj_w, w.proj_b);
    ggml_set_name(y, "perception.proj.out");
    ggml_set_output(y);
    out.output = dump_mark_output(y);
    out.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (out.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(out.graph, y);
    // final_out branches off before the projection, so y does not depend on it and it would not be
    // computed without its own expansion.
    ggml_build_forward_expand(out.graph, out.final_out);
    for (ggml_tensor * t : {out.pre_encode_out, out.block0_out, out.block_mid_out, out.block_last_out}) {
        if (t != nullptr) {
            ggml_build_forward_expand(out.graph, t);
        }
    }
    return out;
}

} // namespace murmex::canary_qwen
