// Features and the conformer encoder: stacked log-mel pairs, an input projection, blocks with block-local
// Shaw attention, self-conditioning on intermediate CTC posteriors, and chosen block outputs joined on.
#include "arch/granite/graphs.h"
#include "arch/granite/log_fail.h"

#include "blocks/conformer.h"
#include "blocks/granite_conformer.h"
#include "blocks/graph_ops.h"
#include "blocks/shaw_attention.h"
#include "core/dump.h"
#include "core/log.h"
#include "frontend/mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::granite {
namespace {

using graph::layer_norm;
using graph::linear;
using graph::mul_mat_f32;

// Turns samples into stacked feature rows and describes the conformer encoder as a ggml graph.
// stack_features yields the row count t that build_encoder_graph needs; once that graph has been
// allocated, upload_encoder_inputs fills its inputs. The builder splits t into blocks of
// context_size and leaves the block count and the length of the last block in EncoderGraph, where
// the upload finds them to build a matching mask. The blocks run in sequence, with a CTC feedback
// step halfway and selected outputs gathered for the final join.
constexpr size_t encoder_nodes = 16384;

ggml_tensor * mark(ggml_tensor * t, const char * name) {
    graph::set_name(t, name);
    return dump_mark_output(t);
}

} // namespace

murmex_status stack_features(const MelFrontend & frontend, const float * samples, int n_samples,
                             int n_threads, std::vector<float> & out, int & t) {
    t = 0;
    if (samples == nullptr || n_samples < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // At least 1, so the division below cannot be by zero.
    const uint64_t hop = static_cast<uint64_t>(std::max(frontend.config.hop_length, 1));
    // Every frame of the centred analysis takes part in the utterance maximum, the last one included.
    const uint64_t keep = static_cast<uint64_t>(n_samples) / hop + 1;
    std::vector<float> mel;
    int32_t n_mels = 0;
    int32_t n_frames = 0;
    const murmex_status s =
        frontend.compute(samples, static_cast<uint64_t>(n_samples), mel, &n_mels, &n_frames, n_threads,
                         static_cast<int32_t>(std::min<uint64_t>(keep, INT32_MAX)));
    if (s != MURMEX_STATUS_OK) {
        return s;
    }
    // An odd last frame is dropped only now, after it has counted towards the maximum: 16000
    // samples at a hop of 160 give 101 frames, of which 100 form 50 rows.
    const int64_t frames = n_frames - n_frames % 2;
    if (frames < 2 || n_mels < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The buffer holds one band after another, and a band may be longer than n_frames, so the
    // distance between bands is derived from the buffer size. A shorter stride would make the copy
    // below read into the next band.
    const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
    if (stride < n_frames) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "granite: mel buffer stride (%d) < expected frames (%d)", static_cast<int>(stride),
                        n_frames);
    }
    const int64_t rows = frames / 2;
    const int64_t width = 2 * int64_t{n_mels};
    out.assign(static_cast<size_t>(rows * width), 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        float * row = out.data() + r * width;
        for (int64_t half = 0; half < 2; ++half) {
            const int64_t frame = 2 * r + half;
            for (int64_t m = 0; m < n_mels; ++m) {
                // Transposes from band order to frame order while pairing: with 80 bands, band 3
                // of frame 7 lands in row 3 at index 83.
                row[half * n_mels + m] = mel[static_cast<size_t>(m * stride + frame)];
            }
        }
    }
    t = static_cast<int>(rows);
    return MURMEX_STATUS_OK;
}

std::vector<int32_t> relative_position_rows(int32_t c, int32_t p) {
    return granite_conformer::distance_rows(c, p);
}

// Added to the attention scores, minus infinity gives a padded column zero weight after the
// softmax. For c = 4 and last_len = 3, column 3 is masked in all four rows; the rows of padded
// positions keep finite entries too, so their softmax stays defined. A full block gives all zeros.
std::vector<float> last_block_mask(int32_t c, int32_t last_len) {
    std::vector<float> mask(static_cast<size_t>(c) * static_cast<size_t>(c), 0.0f);
    if (last_len > 0 && last_len < c) {
        for (int32_t i = 0; i < c; ++i) {
            for (int32_t j = last_len; j < c; ++j) {
                mask[static_cast<size_t>(i) * c + j] = -INFINITY;
            }
        }
    }
    return mask;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t) {
    EncoderGraph g;
    const EncoderHParams & e = hp.encoder;
    // The layer count is checked against the loaded blocks because the loop below indexes them by
    // it.
    if (ctx == nullptr || t < 1 || e.context_size < 1 ||
        w.encoder.size() != static_cast<size_t>(e.n_layers)) {
        log(MURMEX_LOG_ERROR, "granite encoder: invalid arg (T=%d)", t);
        return g;
    }
    const int32_t c = e.context_size;
    // Rounds up: with c = 200, t = 450 gives 3 blocks, a last length of 50 and 150 padding rows,
    // while t = 400 gives 2 full blocks and no padding tensor.
    g.nb = (t + c - 1) / c;
    g.last_len = t - c * (g.nb - 1);
    const int64_t padded = int64_t{g.nb} * c;
    g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.input_dim, t);
    graph::set_name(g.mel_in, "enc.mel_in");
    ggml_set_input(g.mel_in);
    // Two positions in a block of c lie between -(c - 1) and c - 1 apart, which makes 2c - 1
    // distances: 399 for c = 200.
    g.pos_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * int64_t{c} - 1);
    graph::set_name(g.pos_rows, "enc.pos_rows");
    ggml_set_input(g.pos_rows);
    g.last_block_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c, c, g.nb);
    graph::set_name(g.last_block_mask, "enc.last_block_mask");
    ggml_set_input(g.last_block_mask);
    // As wide as the hidden size because the padding is joined inside the attention, after the
    // input projection. The other modules work on the t real rows.
    if (t < padded) {
        g.zero_pad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.hidden, padded - t);
        graph::set_name(g.zero_pad, "enc.zero_pad");
        ggml_set_input(g.zero_pad);
    }

    ggml_tensor * x = linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b);
    g.input_linear_out = mark(x, "enc.input_linear.out");
    std::vector<ggml_tensor *> collected;
    const auto wanted = [&](int32_t n) {
        return std::find(e.cat_hidden_layers.begin(), e.cat_hidden_layers.end(), n) !=
               e.cat_hidden_layers.end();
    };
    // Number 0 means the projected input, and block b counts as number b + 1 in this list.
    if (wanted(0)) {
        collected.push_back(x);
    }
    const int64_t xw = int64_t{e.hidden} * e.conv_expansion;
    const int32_t mid = e.n_layers / 2;
    g.block_mid = mid;
    g.block_last = e.n_layers - 1;
    for (int32_t b = 0; b < e.n_layers; ++b) {
        const EncoderBlockWeights & bw = w.encoder[static_cast<size_t>(b)];
        x = conformer::feed_forward(ctx, x, bw.norm_ff1_w, bw.norm_ff1_b, bw.ff1_up_w, bw.ff1_up_b,
                                    bw.ff1_down_w, bw.ff1_down_b);
        granite_conformer::ShawWeights sw;
        sw.norm_w = bw.norm_attn_w;
        sw.norm_b = bw.norm_attn_b;
        sw.q_w = bw.attn_q_w;
        sw.kv_w = bw.attn_kv_w;
        sw.rel_emb = bw.rel_pos_emb;
        sw.out_w = bw.attn_out_w;
        sw.out_b = bw.attn_out_b;
        ggml_tensor * a =
            granite_conformer::shaw_block_attn(ctx, x, g.zero_pad, nullptr, g.last_block_mask, sw, e.n_heads,
                                               e.head_dim, 1e-5f, c, g.nb, t, g.pos_rows);
        if (a == nullptr) {
            return EncoderGraph{};
        }
        // The attention and the convolution return just their branch, so the residual is added
        // here; the result of feed_forward replaces x directly.
        x = ggml_add(ctx, x, a);
        x = ggml_add(
            ctx, x, granite_conformer::conv_module(ctx, x, bw, e.hidden, xw, e.conv_kernel_size, 1, nullptr));
        x = conformer::feed_forward(ctx, x, bw.norm_ff2_w, bw.norm_ff2_b, bw.ff2_up_w, bw.ff2_up_b,
                                    bw.ff2_down_w, bw.ff2_down_b);
        x = layer_norm(ctx, x, bw.norm_post_w, bw.norm_post_b);
        const int32_t n = b + 1;
        // Collected before the CTC feedback below, so a middle layer joins the output without it.
        if (wanted(n)) {
            collected.push_back(x);
        }
        // Projects the block's output to CTC classes, turns it into probabilities and adds them
        // back at hidden width, so later blocks see the interim guess. n counts from 1: of 16
        // blocks this follows b = 7, while block_mid_out below is taken at b = 8.
        if (n == mid) {
            ggml_tensor * p = ggml_soft_max(ctx, linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b));
            x = ggml_add(ctx, x, linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
        }
        if (b == 0) {
            g.block0_out = x;
        }
        if (b == mid) {
            g.block_mid_out = x;
        }
        if (b == e.n_layers - 1) {
            g.block_last_out = x;
        }
    }
    char name[48];
    mark(g.block0_out, "enc.block.0.out");
    if (g.block_mid_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", mid);
        mark(g.block_mid_out, name);
    }
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.block_last);
    mark(g.block_last_out, name);
    ggml_tensor * out = nullptr;
    // Joins along dimension 0, the features, with the last block's output at the end: two chosen
    // layers at a hidden size of 1024 give rows of 3072.
    for (ggml_tensor * piece : collected) {
        out = out == nullptr ? piece : ggml_concat(ctx, out, piece, 0);
    }
    out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
    graph::set_name(out, "enc.out");
    ggml_set_output(out);
    g.output = out;
    g.graph = ggml_new_graph_custom(ctx, encoder_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, out);
    if (dump_enabled()) {
        for (ggml_tensor * d : {g.input_linear_out, g.block0_out, g.block_mid_out, g.block_last_out}) {
            if (d != nullptr) {
                ggml_build_forward_expand(g.graph, d);
            }
        }
    }
    return g;
}

void upload_encoder_inputs(const EncoderGraph & g, const HParams & hp, const std::vector<float> & features) {
    const int32_t c = hp.encoder.context_size;
    // Reads input_dim * t floats, so the features must have the same t that the graph was built
    // with.
    ggml_backend_tensor_set(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
    const std::vector<int32_t> rows = relative_position_rows(c, hp.encoder.max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    std::vector<float> masks(static_cast<size_t>(ggml_nelements(g.last_block_mask)), 0.0f);
    if (g.last_len > 0 && g.last_len < c) {
        const std::vector<float> last = last_block_mask(c, g.last_len);
        // Every block has its own c * c mask and only the last can be short, so its mask goes at
        // the end: for c = 200 and 3 blocks, the final 40000 of 120000 floats.
        std::copy(last.begin(), last.end(), masks.end() - static_cast<ptrdiff_t>(last.size()));
    }
    ggml_backend_tensor_set(g.last_block_mask, masks.data(), 0, masks.size() * sizeof(float));
    // The tensor exists only when the last block is short, and its memory is not cleared by the
    // allocation.
    if (g.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
        ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
}

} // namespace murmex::granite
