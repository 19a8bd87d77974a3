/*
 * Describes the encoder and the adaptor as ggml graphs without computing anything: the caller
 * allocates memory, fills the input tensors and runs them. Each builder creates its inputs, chains
 * the layers, gives intermediate tensors names and collects some of them as stages, then expands
 * the graph backwards from the output. The encoder adds positions to scaled features and runs two
 * layer stacks with a norm after each; the adaptor applies two linear layers and then attention
 * blocks.
 */
#include "arch/funasr_nano/audio_graphs.h"

#include "blocks/graph_ops.h"
#include "blocks/sanm.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::funasr_nano {
namespace {

// Fixed capacities: ggml asserts when a graph outgrows them, so more layers or more operations per
// layer may need larger values.
constexpr size_t encoder_graph_nodes = 8192;
constexpr size_t adaptor_graph_nodes = 2048;

ggml_tensor * named(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return dump_mark_output(t);
}

// `pattern` is a printf format with one %d for the layer index, while the stage name gets a word
// instead: with mid 24, layer 24 is the tensor "enc.encoders.24.out" and the stage
// "encoder.encoders.mid". Without layers, `x` comes back unchanged.
ggml_tensor * stack(ggml_context * ctx, ggml_tensor * x, const std::vector<sanm::LayerWeights> & layers,
                    const sanm::LayerConfig & cfg, int mid, const char * pattern, const char * stage_prefix,
                    Stages & stages) {
    const auto staged = staged_layers(static_cast<int>(layers.size()), mid);
    for (size_t i = 0; i < layers.size(); ++i) {
        x = sanm::encoder_layer(ctx, x, layers[i], cfg);
        for (const auto & [index, suffix] : staged) {
            if (index == static_cast<int>(i)) {
                char name[64];
                std::snprintf(name, sizeof name, pattern, index);
                stages.emplace_back(named(x, name), std::string(stage_prefix) + suffix);
            }
        }
    }
    return x;
}

// ggml_norm has no learned parameters, so scale and offset follow as separate operations. The
// weight is required, the bias optional.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias, float eps) {
    x = ggml_mul(ctx, ggml_norm(ctx, x, eps), weight);
    return bias != nullptr ? ggml_add(ctx, x, bias) : x;
}

// [d_head, T, heads] from [L, T], contiguous, as flash attention takes it; in `type` (the copy converts).
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * x, int64_t d_head, int64_t n_heads,
                    ggml_type type = GGML_TYPE_F32) {
    // With d_head 64, 8 heads and 10 frames, [512, 10] becomes [64, 8, 10] and then [64, 10, 8].
    // The permute only swaps strides; the copy after it makes the memory contiguous.
    ggml_tensor * p = ggml_permute(ctx, ggml_reshape_3d(ctx, x, d_head, n_heads, x->ne[1]), 0, 2, 1, 3);
    return type == GGML_TYPE_F32 ? ggml_cont(ctx, p) : ggml_cast(ctx, p, type);
}

// Both halves normalise their input first and add their result to the unnormalised `h`, so width
// and frame count stay the same and blocks can be chained.
ggml_tensor * adaptor_block(ggml_context * ctx, ggml_tensor * h, const AdaptorBlock & b, const HParams & hp) {
    const int64_t t = h->ne[1];
    ggml_tensor * n = norm(ctx, h, b.norm_attn_w, b.norm_attn_b, hp.ad_layer_norm_eps);
    ggml_tensor * q = heads(ctx, graph::linear(ctx, n, b.q_w, b.q_b), hp.ad_d_head, hp.ad_n_heads);
    // Keys and values in F16 for the flash kernel when the weights are stored below F32 (as in the encoder).
    const ggml_type kv = b.k_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    ggml_tensor * k = heads(ctx, graph::linear(ctx, n, b.k_w, b.k_b), hp.ad_d_head, hp.ad_n_heads, kv);
    ggml_tensor * v = heads(ctx, graph::linear(ctx, n, b.v_w, b.v_b), hp.ad_d_head, hp.ad_n_heads, kv);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hp.ad_d_head));
    // The null mask lets each frame attend to all frames. The scale is 1 / sqrt(d_head), 0.125 for
    // a head of 64.
    ggml_tensor * a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
    // Flash attention returns [d_head, heads, T], so a reshape joins the heads without another
    // permute. It needs d_head times heads to equal ad_llm_dim.
    a = ggml_reshape_2d(ctx, a, hp.ad_llm_dim, t);
    h = ggml_add(ctx, h, graph::linear(ctx, a, b.out_w, b.out_b));
    ggml_tensor * m = norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, hp.ad_layer_norm_eps);
    m = graph::linear(ctx, ggml_relu(ctx, graph::linear(ctx, m, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
    return ggml_add(ctx, h, m);
}

} // namespace

// The first name given to an index wins and indices out of range are dropped. One layer with mid 0
// yields only "0", two with mid 1 yield "0" and "mid" but no "last", and a count of 0 yields
// nothing.
std::vector<std::pair<int, const char *>> staged_layers(int count, int mid) {
    std::vector<std::pair<int, const char *>> out;
    const std::pair<int, const char *> wanted[] = {{0, "0"}, {mid, "mid"}, {count - 1, "last"}};
    for (const auto & [index, suffix] : wanted) {
        const bool seen =
            std::any_of(out.begin(), out.end(), [&](const auto & p) { return p.first == index; });
        if (index >= 0 && index < count && !seen) {
            out.emplace_back(index, suffix);
        }
    }
    return out;
}

int32_t audio_token_count(int32_t n_frames, bool use_low_frame_rate) {
    if (!use_low_frame_rate) {
        return n_frames;
    }
    // Division by 8 rounded up: 8 frames give 1 token, 9 give 2. The test keeps zero or negative
    // counts at 0.
    return n_frames >= 1 ? (n_frames - 1) / 8 + 1 : 0;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 int32_t n_frames) {
    EncoderGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        log(MURMEX_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
            static_cast<void *>(ctx), n_frames);
        return g;
    }
    g.features = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_input, n_frames);
    ggml_set_name(g.features, "frontend.in");
    ggml_set_input(g.features);
    // This replaces the name set above; g.features still points to the tensor.
    named(g.features, "frontend.fbank.lfr.cmvn.out");
    // Positions are an input for the caller to fill. They are added before the first layer, so
    // they have the features' width, not enc_d_model.
    g.positions = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_input, n_frames);
    ggml_set_name(g.positions, "pe.in");
    ggml_set_input(g.positions);
    // Scaling comes before the addition, so the positions themselves are not scaled.
    ggml_tensor * x = ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.enc_d_model)));
    x = named(ggml_add(ctx, x, g.positions), "enc.embed.out");
    g.stages.emplace_back(x, "encoder.embed.pos_added");
    sanm::LayerConfig cfg;
    cfg.n_heads = hp.enc_n_heads;
    cfg.n_feat = hp.enc_d_model;
    cfg.fsmn_kernel_size = hp.enc_kernel_size;
    cfg.flash = 1;
    x = named(sanm::encoder_layer_first(ctx, x, w.first, cfg), "enc.encoders0.0.out");
    g.stages.emplace_back(x, "encoder.encoders0.0");
    // The first layer ran separately above, hence the minus one: 50 blocks leave 49 layers, with
    // 24 in the middle.
    x = stack(ctx, x, w.layers, cfg, (hp.enc_n_blocks - 1) / 2, "enc.encoders.%d.out", "encoder.encoders.",
              g.stages);
    x = named(sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    g.stages.emplace_back(x, "encoder.after_norm");
    x = stack(ctx, x, w.tp_layers, cfg, hp.enc_tp_blocks / 2, "enc.tp_encoders.%d.out",
              "encoder.tp_encoders.", g.stages);
    g.output = named(sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
    // The output flag keeps the graph allocator from reusing this tensor's memory, so it can be
    // read after the run.
    ggml_set_output(g.output);
    g.stages.emplace_back(g.output, "encoder.tp_norm");
    g.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        // A new object drops the tensors and stages collected so far.
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 int32_t n_frames) {
    AdaptorGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        log(MURMEX_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", n_frames);
        return g;
    }
    g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.ad_encoder_dim, n_frames);
    ggml_set_name(g.input, "adaptor.enc_in");
    ggml_set_input(g.input);
    // This stage is taken before the ReLU, which is applied as part of the next step.
    ggml_tensor * h = named(graph::linear(ctx, g.input, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
    g.stages.emplace_back(h, "adaptor.linear1");
    h = named(graph::linear(ctx, ggml_relu(ctx, h), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
    g.stages.emplace_back(h, "adaptor.linear2");
    for (size_t i = 0; i < w.adaptor.size(); ++i) {
        h = adaptor_block(ctx, h, w.adaptor[i], hp);
        if (i == 0) {
            g.stages.emplace_back(named(h, "adaptor.blocks.0.out"), "adaptor.blocks.0");
        }
    }
    // With no blocks the output is linear2's tensor; a view keeps both names.
    if (w.adaptor.empty()) {
        h = ggml_view_2d(ctx, h, h->ne[0], h->ne[1], h->nb[1], 0);
    }
    g.output = named(h, "adaptor.out");
    ggml_set_output(g.output);
    g.stages.emplace_back(g.output, "adaptor.out");
    g.graph = ggml_new_graph_custom(ctx, adaptor_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return AdaptorGraph{};
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace murmex::funasr_nano
