// Stacked log-mel features and the conformer encoder graph: mid-stack character-CTC posteriors (fed back
// and turned into blank probabilities), BPE-CTC logits after the last block, and the captured layers the
// projector reads.
#include "arch/granite_nar/granite_nar.h"

#include "blocks/graph_ops.h"
#include "blocks/shaw_attention.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>

namespace murmex::granite_nar {
namespace {

using graph::linear;

constexpr size_t encoder_nodes = 16384;

ggml_tensor * encoder_input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Names an intermediate tensor and remembers it, so that the end of the build can expand it into
// the graph even if no output depends on it.
ggml_tensor * kept(EncoderGraph & g, ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    dump_mark_output(t);
    g.kept.push_back(t);
    return t;
}

} // namespace

// Turns samples into rows of two stacked mel frames, which halves the frame rate. The mel buffer
// is laid out band by band, the output row by row. Both out and t are written only once the checks
// have passed, so after an error they keep their old contents.
murmex_status compute_features(const MelFrontend & frontend, const float * samples, int n_samples,
                               int n_threads, std::vector<float> & out, int32_t & t) {
    if (samples == nullptr || n_samples < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> mel;
    int32_t mels = 0;
    int32_t frames = 0;
    const murmex_status s =
        frontend.compute(samples, static_cast<uint64_t>(n_samples), mel, &mels, &frames, n_threads, 0);
    if (s != MURMEX_STATUS_OK) {
        return s;
    }
    // An odd last frame has no partner and is dropped: 101 frames become 100. A single frame
    // becomes 0 and is refused below.
    frames -= frames % 2;
    if (frames <= 1 || mels < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The distance between bands comes from the buffer size and not from frames, which may just
    // have been lowered by one. With 80 bands and 8080 values the stride is 101 while frames is
    // 100; using 100 would shift each band after the first.
    const int64_t stride = static_cast<int64_t>(mel.size()) / mels;
    if (stride < frames) {
        log(MURMEX_LOG_ERROR, "granite_nar: mel buffer stride (%d) < expected frames (%d)",
            static_cast<int>(stride), frames);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t rows = frames / 2;
    out.assign(static_cast<size_t>(rows * 2 * mels), 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t half = 0; half < 2; ++half) {
            for (int64_t m = 0; m < mels; ++m) {
                // For 80 bands, r = 3, half = 1 and m = 5 write index 7 * 80 + 5 = 565 and read
                // frame 7 of band 5.
                out[static_cast<size_t>((r * 2 + half) * mels + m)] =
                    mel[static_cast<size_t>(m * stride + 2 * r + half)];
            }
        }
    }
    t = static_cast<int32_t>(rows);
    return MURMEX_STATUS_OK;
}

// Builds one c x c slice of an additive attention mask, with 0 for visible and minus infinity for
// hidden. A full block, or valid outside 1 to c - 1, gives all zeros.
std::vector<float> last_block_mask(int32_t c, int32_t valid) {
    std::vector<float> mask(static_cast<size_t>(c) * static_cast<size_t>(c), 0.0f);
    if (valid > 0 && valid < c) {
        for (int32_t row = 0; row < c; ++row) {
            // Columns are the attended frames, so with c = 4 and valid = 3 column 3 is hidden in
            // each row. Rows of padded frames are masked the same way and still see the real
            // frames, which keeps their softmax free of NaN.
            for (int32_t col = valid; col < c; ++col) {
                mask[static_cast<size_t>(row) * c + col] = -INFINITY;
            }
        }
    }
    return mask;
}

// Records the encoder for t stacked feature rows. A null graph in the result means failure. The
// tensors belong to ctx and must not be used after it is freed.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t) {
    EncoderGraph g;
    const int32_t c = hp.context_size;
    const int32_t layers = hp.enc_layers;
    if (ctx == nullptr || t < 1 || c < 1 || w.encoder.size() != static_cast<size_t>(layers)) {
        log(MURMEX_LOG_ERROR, "granite_nar encoder: invalid arg (T=%d)", t);
        return g;
    }
    const int64_t e = hp.enc_hidden;
    // Rounds up to whole attention blocks. With c = 200, t = 450 gives 3 blocks, 50 valid frames
    // in the last and 150 of padding; t = 400 gives 2 blocks, 200 valid frames and no padding.
    g.blocks = (t + c - 1) / c;
    g.last_valid = t - c * (g.blocks - 1);
    const int64_t padded = int64_t{g.blocks} * c;
    g.mel_in = encoder_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.input_dim, t), "enc.mel_in");
    // Two frames of one block differ by -(c - 1) to c - 1 positions, which makes 2c - 1 distinct
    // offsets.
    g.pos_rows = encoder_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * int64_t{c} - 1), "enc.pos_rows");
    g.last_block_mask = encoder_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c, c, g.blocks), "enc.last_block_mask");
    // When t fills its blocks exactly, zero_pad stays null, so the caller must test it before
    // writing zeros to it.
    if (t < padded) {
        g.zero_pad = encoder_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e, padded - t), "enc.zero_pad");
    }
    ggml_tensor * x =
        kept(g, linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b), "enc.input_linear.out");

    // Entry e > 0 captures block e − 1, e < 0 block L + e, 0 block 0.
    std::vector<ggml_tensor *> slots(hp.layer_indices.size(), nullptr);
    // With 16 layers, 8 maps to block 7, -1 to block 15, and both 0 and 1 to block 0.
    const auto block_of = [&](int32_t entry) {
        return entry > 0 ? entry - 1 : (entry < 0 ? entry + layers : 0);
    };
    granite_conformer::BlockShape shape;
    shape.hidden = e;
    shape.inner = hp.enc_inner();
    shape.kernel = hp.conv_kernel_size;
    shape.heads = hp.enc_heads;
    shape.head_dim = hp.enc_head_dim;
    shape.context = c;
    // The feedback sits after block mid - 1, the last one of the first half. With 16 layers that
    // is block 7.
    const int32_t mid = layers / 2;
    char name[64];
    for (int32_t i = 0; i < layers; ++i) {
        const granite_conformer::BlockStages st =
            granite_conformer::block(ctx, x, w.encoder[static_cast<size_t>(i)], shape, g.zero_pad,
                                     g.last_block_mask, g.pos_rows, g.blocks, t, 1, nullptr);
        if (st.out == nullptr) {
            return EncoderGraph{};
        }
        x = st.out;
        if (i == 0) {
            kept(g, st.post_ff1, "enc.block.0.post_ff1");
            kept(g, st.post_attn, "enc.block.0.post_attn");
            kept(g, st.post_conv, "enc.block.0.post_conv");
            kept(g, st.post_ff2, "enc.block.0.post_ff2");
        }
        // One condition joined by "or" keeps a block from being recorded twice when the cases
        // coincide, as they do with two layers, where block 1 is both mid and the last.
        if (i == 0 || i == mid - 1 || i == mid || i == layers - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            kept(g, x, name);
        }
        if (i + 1 == mid) {
            g.ctc_logits = linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b);
            ggml_set_name(g.ctc_logits, "enc.ctc_logits");
            ggml_set_output(g.ctc_logits);
            ggml_tensor * p = ggml_soft_max(ctx, g.ctc_logits);
            // The character-CTC blank is class 0.
            g.blank_probs = ggml_reshape_1d(ctx, ggml_cont(ctx, ggml_view_2d(ctx, p, 1, t, p->nb[1], 0)), t);
            ggml_set_name(g.blank_probs, "enc.mid_blank_probs");
            ggml_set_output(g.blank_probs);
            // The posteriors go back into the stream after this block's output was recorded. The
            // capture below therefore includes the feedback, while the kept enc.block tensor does
            // not.
            x = ggml_add(ctx, x, linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
        }
        // Runs through all slots without stopping at a match, so two entries that name the same
        // block both receive it.
        for (size_t s = 0; s < slots.size(); ++s) {
            if (block_of(hp.layer_indices[s]) == i) {
                slots[s] = x;
            }
        }
    }
    if (w.ctc_bpe_w != nullptr) {
        g.bpe_logits = linear(ctx, x, w.ctc_bpe_w, w.ctc_bpe_b);
        ggml_set_name(g.bpe_logits, "enc.ctc_bpe_logits");
        ggml_set_output(g.bpe_logits);
    }
    for (size_t s = 0; s < slots.size(); ++s) {
        // An entry that points outside the stack never matches a block: with 16 layers, 17 asks
        // for block 16 and leaves its slot empty.
        if (slots[s] == nullptr) {
            log(MURMEX_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                hp.layer_indices[s]);
            return EncoderGraph{};
        }
        // Stacks the captures along the channel axis in the order of layer_indices, not of the
        // blocks. Four captures of width 1024 give 4096 channels per frame.
        g.cat_out = g.cat_out == nullptr ? slots[s] : ggml_concat(ctx, g.cat_out, slots[s], 0);
    }
    // With one capture, cat_out would be the block's own tensor, and naming it below would
    // overwrite the name that tensor already has. The copy gives it a node of its own.
    if (slots.size() == 1) {
        g.cat_out = ggml_cont(ctx, g.cat_out);
    }
    ggml_set_name(g.cat_out, "enc.cat_out");
    ggml_set_output(g.cat_out);
    g.graph = ggml_new_graph_custom(ctx, encoder_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    // Outputs that were not built, such as the BPE logits without that head, are null and are
    // skipped.
    for (ggml_tensor * out : {g.cat_out, g.ctc_logits, g.bpe_logits, g.blank_probs}) {
        if (out != nullptr) {
            ggml_build_forward_expand(g.graph, out);
        }
    }
    // Brings in kept tensors that no output needs, such as the last block when neither a capture
    // nor the BPE head reads it.
    for (ggml_tensor * k : g.kept) {
        ggml_build_forward_expand(g.graph, k);
    }
    return g;
}

} // namespace murmex::granite_nar
