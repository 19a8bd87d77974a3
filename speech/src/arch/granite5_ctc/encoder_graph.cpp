// The encoder graph: input projection, conformer blocks with block-local Shaw attention, stride-2
// subsampling inside chosen blocks, self-conditioning on intermediate CTC posteriors, CTC logits. Every
// distinct sequence length gets its own masks, since the frame rate changes inside the stack.
#include "arch/granite5_ctc/granite5_ctc.h"

#include "blocks/graph_ops.h"
#include "blocks/shaw_attention.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cstdio>

namespace murmex::granite5_ctc {
namespace {

using graph::layer_norm;
using graph::linear;

constexpr size_t encoder_nodes = 16384;
// Large but finite: a block made only of padding has this value in every column, and a softmax
// over infinities there would give NaN.
constexpr float masked = -1.0e30f;

// Marks a tensor whose contents are supplied from outside the graph before it is computed.
ggml_tensor * input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Index of the group of `length`, appended when new.
size_t group_for(std::vector<LengthGroup> & groups, int32_t length, const std::vector<int32_t> & counts,
                 int32_t c) {
    // Length alone is a sufficient key, because the length and the per-utterance counts change
    // together, at subsampling blocks only, and the length shrinks each time.
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].length == length) {
            return i;
        }
    }
    LengthGroup g;
    g.length = length;
    // Rounds up, so a partial last block counts as a block: 250 frames with c = 200 need 2.
    g.blocks = (length + c - 1) / c;
    g.counts = counts;
    groups.push_back(std::move(g));
    return groups.size() - 1;
}

} // namespace

std::vector<int32_t> rel_pos_rows(int32_t c, int32_t p) {
    return granite_conformer::distance_rows(c, p);
}

// Builds one c by c mask for each block of each utterance, with columns varying fastest. With c =
// 4, length 6 and a count of 5, the first block has 4 open columns and the second only 1. Without
// counts there is one utterance, valid over the full length.
std::vector<float> block_pad_mask(int32_t c, int32_t length, const std::vector<int32_t> & counts) {
    const int32_t n = (length + c - 1) / c;
    const size_t batch = std::max<size_t>(counts.size(), 1);
    std::vector<float> mask(batch * static_cast<size_t>(n) * static_cast<size_t>(c) * static_cast<size_t>(c));
    size_t at = 0;
    for (size_t u = 0; u < batch; ++u) {
        const int32_t valid = counts.empty() ? length : std::min(length, counts[u]);
        for (int32_t j = 0; j < n; ++j) {
            // The clamp gives c for full blocks, the remainder for the block where the audio ends,
            // and 0 for blocks wholly in the padding.
            const int32_t g = std::clamp(valid - j * c, 0, c);
            for (int32_t row = 0; row < c; ++row) {
                for (int32_t col = 0; col < c; ++col) {
                    mask[at++] = col < g ? 0.0f : masked;
                }
            }
        }
    }
    return mask;
}

// Holds factors, not additive values as block_pad_mask does: 1 keeps a frame and 0 wipes it.
std::vector<float> frame_valid_mask(int32_t length, const std::vector<int32_t> & counts) {
    const size_t batch = std::max<size_t>(counts.size(), 1);
    std::vector<float> mask(batch * static_cast<size_t>(length), 0.0f);
    for (size_t u = 0; u < batch; ++u) {
        const int32_t valid = counts.empty() ? length : std::min(length, counts[u]);
        for (int32_t k = 0; k < valid; ++k) {
            mask[u * static_cast<size_t>(length) + static_cast<size_t>(k)] = 1.0f;
        }
    }
    return mask;
}

// Follows the length schedule of build_encoder_graph, so it can tell beforehand whether that would
// fail as too short. With two subsampling blocks, 5 frames go 5, 2, 1 and survive, while 3 go 3, 1
// and then fail.
bool survives_subsampling(const HParams & hp, int32_t t) {
    int32_t length = t;
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        if (hp.subsamples(b)) {
            if (length < 2) {
                return false;
            }
            length /= 2;
        }
    }
    return length >= 1;
}

// First works out the sequence length for each block, then creates the inputs for each distinct
// length, then chains the blocks. Failures return an EncoderGraph without a graph, so callers must
// check for that. The tensors belong to ctx.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t,
                                 const std::vector<int32_t> & counts) {
    EncoderGraph g;
    const int32_t c = hp.context_size;
    if (ctx == nullptr || t < 1 || c < 1 || w.blocks.size() != static_cast<size_t>(hp.n_layers)) {
        log(MURMEX_LOG_ERROR, "granite5_ctc encoder: invalid arg (T=%d)", t);
        return g;
    }
    const int32_t batch = counts.empty() ? 1 : static_cast<int32_t>(counts.size());
    // Frame masks are needed only when some utterance is shorter than the batch length; otherwise
    // they stay null and no masking is built.
    const bool differ = std::any_of(counts.begin(), counts.end(), [&](int32_t n) { return n != t; });

    // Length schedule: which group every block runs on.
    int32_t length = t;
    std::vector<int32_t> stage = counts.empty() ? std::vector<int32_t>{t} : counts;
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        // Recorded before the halving, because a subsampling block still receives the longer
        // sequence and needs its masks.
        g.block_group.push_back(static_cast<int32_t>(group_for(g.groups, length, stage, c)));
        if (hp.subsamples(b)) {
            for (int32_t & n : stage) {
                // Rounds down just as the length does, so a count never exceeds the length: 7
                // frames become 3.
                n /= 2;
            }
            if (length < 2) {
                log(MURMEX_LOG_ERROR,
                    "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 frames "
                    "at "
                    "subsampling block %d (T_enc=%d)",
                    b, t);
                return EncoderGraph{};
            }
            length /= 2;
        }
    }
    g.t_out = length;
    g.batch = batch;
    g.out_counts = stage;

    const int64_t e = hp.hidden;
    const int64_t b_count = batch;
    // One buffer can serve for all the names, since ggml_set_name copies the text into the tensor.
    char name[64];
    g.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.input_dim, t, b_count), "mel.in");
    // Two frames of a block lie between -(c - 1) and c - 1 apart, which makes 2c - 1 possible
    // distances.
    g.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * int64_t{c} - 1), "enc.pos_rows");
    for (size_t i = 0; i < g.groups.size(); ++i) {
        LengthGroup & lg = g.groups[i];
        std::snprintf(name, sizeof name, "enc.pad_mask.%zu", i);
        lg.pad_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c, c, int64_t{lg.blocks} * b_count), name);
        const int64_t padded = int64_t{lg.blocks} * c;
        // Padding exists only when the length is no multiple of c: 250 frames with c = 200 are
        // filled up to 400 by 150 zero frames.
        if (lg.length < padded) {
            std::snprintf(name, sizeof name, "enc.zero_pad.%zu", i);
            lg.zero_pad = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, e, padded - lg.length, b_count), name);
        }
        if (differ) {
            std::snprintf(name, sizeof name, "enc.frame_mask.%zu", i);
            lg.frame_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, lg.length, b_count), name);
        }
    }
    const auto keep = [&](ggml_tensor * x, const char * n) {
        ggml_set_name(x, n);
        dump_mark_output(x);
        g.dumps.emplace_back(n, x);
    };
    keep(g.mel_in, "mel.in");

    ggml_tensor * x = linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b);
    // The projection's bias can turn zero input frames into nonzero ones, so padding frames are
    // wiped again after it.
    if (g.groups.front().frame_mask != nullptr) {
        x = ggml_mul(ctx, x, g.groups.front().frame_mask);
    }
    keep(x, "enc.input_linear.out");
    // Inner stages are kept for the blocks up to and including the one after the last subsampling;
    // without subsampling that is block 0 alone. Later blocks keep only their output.
    const int32_t last_sub = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    granite_conformer::BlockShape shape;
    shape.hidden = e;
    shape.inner = hp.inner();
    shape.kernel = hp.conv_kernel_size;
    shape.heads = hp.n_heads;
    shape.head_dim = hp.head_dim;
    shape.context = c;
    shape.direct_depthwise = true;
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        const BlockWeights & bw = w.blocks[static_cast<size_t>(b)];
        const LengthGroup & lg = g.groups[static_cast<size_t>(g.block_group[static_cast<size_t>(b)])];
        const auto stage_name = [&](const char * what) {
            std::snprintf(name, sizeof name, "enc.block.%d.%s", b, what);
            return name;
        };
        const granite_conformer::BlockStages st =
            granite_conformer::block(ctx, x, bw, shape, lg.zero_pad, lg.pad_mask, g.pos_rows, lg.blocks,
                                     lg.length, hp.subsamples(b) ? 2 : 1, lg.frame_mask);
        if (st.out == nullptr) {
            return EncoderGraph{};
        }
        if (b <= last_sub) {
            keep(st.post_ff1, stage_name("post_ff1"));
            keep(st.post_attn, stage_name("post_attn"));
            keep(st.post_conv, stage_name("post_conv"));
            keep(st.post_ff2, stage_name("post_ff2"));
        }
        x = st.out;
        keep(x, stage_name("out"));
        // self_cond_layer counts from 1: a value of 4 injects after the block with index 3, and 0
        // never matches.
        if (b + 1 == hp.self_cond_layer) {
            // Uses the same projection as the final logits; the posteriors are then mapped back to
            // the hidden size and added to the stream that the next block reads.
            ggml_tensor * mid = linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b);
            keep(mid, "enc.ctc.mid_logits");
            ggml_tensor * injection = linear(ctx, ggml_soft_max(ctx, mid), w.ctc_bypass_w, w.ctc_bypass_b);
            keep(injection, "enc.ctc.mid_injection");
            x = ggml_add(ctx, x, injection);
        }
    }
    keep(x, "enc.out");
    // The final logits consume this tensor, so without the output mark the allocator could reuse
    // its memory before it is read.
    ggml_set_output(x);
    g.out = x;
    g.logits = linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b);
    keep(g.logits, "enc.ctc_logits");
    ggml_set_output(g.logits);
    g.graph = ggml_new_graph_custom(ctx, encoder_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

} // namespace murmex::granite5_ctc
