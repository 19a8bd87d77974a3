/*
 * Describes the encoder as a ggml graph without computing anything. build_encoder_graph declares
 * the input tensors, puts four prefix frames before the features, adds positions, and chains the
 * first layer, the main stack, the tp stack and the CTC head up to the log-probabilities. Along
 * the way it records tensors in stages so that encode can dump them after compute. The inputs stay
 * empty until encode has allocated the graph and uploaded their values.
 */
#include "arch/sensevoice/graph.h"

#include "blocks/sanm.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::sensevoice {
namespace {

constexpr size_t graph_nodes = 8192;

// Marking a tensor as input makes the allocator give it memory of its own at the start, so the
// caller can fill it before compute.
ggml_tensor * input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor * named(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return dump_mark_output(t);
}

using Stages = std::vector<std::pair<ggml_tensor *, std::string>>;

// Applies the layers in order, each fed with the output of the one before, and records the layers
// picked by named_layers as stages. With no layers x comes back unchanged. name_pattern must
// contain exactly one %d, for the layer index.
ggml_tensor * stack(ggml_context * ctx, ggml_tensor * x, const std::vector<sanm::LayerWeights> & layers,
                    const sanm::LayerConfig & cfg, int n_formula, const char * name_pattern,
                    const char * stage_prefix, Stages & stages) {
    const auto names = named_layers(static_cast<int>(layers.size()), n_formula);
    for (size_t i = 0; i < layers.size(); ++i) {
        x = sanm::encoder_layer(ctx, x, layers[i], cfg);
        for (const auto & [index, suffix] : names) {
            if (index == static_cast<int>(i)) {
                char name[64];
                std::snprintf(name, sizeof name, name_pattern, index);
                stages.emplace_back(named(x, name), std::string(stage_prefix) + suffix);
            }
        }
    }
    return x;
}

} // namespace

// With count 49 and n_formula 50 the result is 0, 24 and 48. Short stacks give fewer entries:
// count 1 with n_formula 2 asks for index 0 three times and keeps it once as "0", and count 0
// gives an empty list.
std::vector<std::pair<int, const char *>> named_layers(int count, int n_formula) {
    std::vector<std::pair<int, const char *>> out;
    const std::pair<int, const char *> wanted[] = {
        {0, "0"}, {(n_formula - 1) / 2, "mid"}, {count - 1, "last"}};
    for (const auto & [index, suffix] : wanted) {
        const bool seen =
            std::any_of(out.begin(), out.end(), [&](const auto & p) { return p.first == index; });
        if (index >= 0 && index < count && !seen) {
            out.emplace_back(index, suffix);
        }
    }
    return out;
}

// On failure the returned struct has a null output or graph, which the caller must test before
// using any tensor in it.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_lfr_frames,
                                 int n_batch, bool padded) {
    EncoderGraph g;
    if (ctx == nullptr || n_lfr_frames <= 0 || n_batch <= 0) {
        log(MURMEX_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
            static_cast<void *>(ctx), n_lfr_frames, n_batch);
        return g;
    }
    const int64_t din = hp.d_input;
    const int64_t t = n_lfr_frames;
    const int64_t frames = t + 4;
    g.features = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, t, n_batch), "frontend.in");
    // This name replaces the one just given; the stage dump later reads it back from the tensor.
    named(g.features, "frontend.fbank.lfr.cmvn.out");
    g.lid_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
    g.event_emo_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
    g.textnorm_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
    g.positions = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, frames), "pe.in");
    sanm::LayerConfig cfg;
    cfg.n_heads = hp.n_heads;
    cfg.n_feat = hp.d_model;
    cfg.fsmn_kernel_size = hp.kernel_size;
    // A single utterance has nothing to pad against, so it runs without masks even if padded is
    // set. The size-1 dimensions let each mask broadcast, over heads and queries for attention and
    // over channels for the convolution.
    if (padded && n_batch > 1) {
        g.attn_mask =
            input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, frames, 1, 1, n_batch), "batch.attn_pad_mask");
        g.conv_mask =
            input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, frames, n_batch), "batch.conv_pad_mask");
        cfg.attn_mask = g.attn_mask;
        cfg.fsmn_mask = g.conv_mask;
    }
    // Flash attention is chosen only when there is no padding mask.
    g.flash = cfg.attn_mask == nullptr;
    cfg.flash = g.flash ? 1 : 0;

    ggml_tensor * lid = named(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
    ggml_tensor * event_emo = named(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
    ggml_tensor * textnorm = named(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
    g.stages = {{g.features, "frontend.lfr.cmvn"},
                {lid, "encoder.prefix.lid"},
                {event_emo, "encoder.prefix.event_emo"},
                {textnorm, "encoder.prefix.textnorm"}};
    // Joined along the frame axis as 1 + 2 + 1 frames. The order matters: the language frame comes
    // first, and ctc_decode looks for the language tag in the first emitted id.
    ggml_tensor * prefix = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), textnorm, 1); // [D_in, 4]
    ggml_tensor * x = nullptr;
    if (n_batch == 1) {
        x = ggml_concat(ctx, prefix, ggml_reshape_2d(ctx, g.features, din, t), 1);
    } else {
        // Only the dimensions of this tensor are used, to tell ggml_repeat how often to copy the
        // prefix. The utterances of a batch therefore share one language and one text
        // normalisation setting.
        ggml_tensor * shape = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, 4, n_batch);
        x = ggml_concat(ctx, ggml_repeat(ctx, ggml_reshape_3d(ctx, prefix, din, 4, 1), shape), g.features, 1);
    }
    g.stages.emplace_back(named(x, "enc.input.with_prefix"), "encoder.input.with_prefix");
    // The scaling comes before the addition, so the positions themselves stay unscaled; with
    // d_model 512 the factor is about 22.6. The single position table broadcasts over the batch.
    x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.positions);
    g.stages.emplace_back(named(x, "enc.embed.out"), "encoder.embed.pos_added");

    x = sanm::encoder_layer_first(ctx, x, w.first, cfg);
    g.stages.emplace_back(named(x, "enc.encoders0.0.out"), "encoder.encoders0.0");
    x = stack(ctx, x, w.layers, cfg, hp.n_blocks, "enc.encoders.%d.out", "encoder.encoders.", g.stages);
    x = named(sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    g.stages.emplace_back(x, "encoder.after_norm");
    x = stack(ctx, x, w.tp_layers, cfg, hp.tp_blocks, "enc.tp_encoders.%d.out", "encoder.tp_encoders.",
              g.stages);
    x = named(sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
    g.stages.emplace_back(x, "encoder.tp_norm");
    ggml_tensor * logits = named(ggml_add(ctx, ggml_mul_mat(ctx, w.ctc_w, x), w.ctc_b), "ctc.logits.raw");
    g.stages.emplace_back(logits, "ctc.logits.raw");
    // Softmax runs over the first dimension, the vocabulary, so each frame is normalised by
    // itself.
    g.output = named(ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs");
    // Keeps the allocator from reusing this memory, since encode reads it after compute.
    ggml_set_output(g.output);
    g.stages.emplace_back(g.output, "ctc.log_probs");

    g.graph = ggml_new_graph_custom(ctx, graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        g.output = nullptr;
        return g;
    }
    // Expanding from the output pulls in the tensors it depends on, and the recorded stages all
    // lie on that path.
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace murmex::sensevoice
