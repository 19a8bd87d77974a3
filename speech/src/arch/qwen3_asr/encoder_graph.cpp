/*
 * Turns mel frames into decoder-width audio embeddings, with helpers that prepare the inputs and
 * builders that record the ggml graph. The geometry comes first: the chunk and token counts from
 * encoder_geometry size the packed mel, the mask and the graph inputs, so all of them must use the
 * same one. In the graph, chunks pass the convolutions independently, receive positions, and are
 * then joined into one token sequence per utterance for the attention layers. The single form cuts
 * padding tokens off before attention; the batched form keeps them and leaves them to the mask.
 */
#include "arch/qwen3_asr/encoder.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "blocks/graph_tensors.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace murmex::qwen3_asr {
namespace {

using graph::input;

constexpr size_t encoder_graph_nodes = 8192;

// Each round halves and rounds up, as a convolution of width 3 with stride 2 and padding 1 does:
// 100 gives 50, 25, then 13. Zero stays zero. The graph builders compare this count with the real
// convolution output.
int32_t halve_three_times(int32_t x) {
    for (int i = 0; i < 3; ++i) {
        x = (x + 1) / 2;
    }
    return x;
}

// Three stride-2 convolutions with GELU, then each token's channel-major features to d_model.
ggml_tensor * subsample(ggml_context * ctx, const QwenAsrWeights & w, ggml_tensor * mel) {
    ggml_tensor * x = mel;
    for (int i = 0; i < 3; ++i) {
        x = graph::conv2d_im2col(ctx, w.conv_w[i], x, 2, 2, 1, 1, 1, 1);
        // The bias is reshaped to [1, 1, channels, 1] so that it broadcasts over time, frequency
        // and chunks.
        x = ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv_b[i], 1, 1, w.conv_b[i]->ne[0], 1));
        x = graph::gelu_erf(ctx, x);
    }
    return x;
}

// Merges frequency and channel into one feature vector per time step, with frequency running
// fastest, which is the order conv_out_w has to expect. The permuted tensor is made contiguous
// because the reshape requires it.
ggml_tensor * flatten_tokens(ggml_context * ctx, const QwenAsrWeights & w, ggml_tensor * x) {
    // [time, freq, E, n] -> [freq, E, time, n]
    ggml_tensor * p = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
    p = ggml_reshape_3d(ctx, p, p->ne[0] * p->ne[1], p->ne[2], p->ne[3]);
    return ggml_mul_mat(ctx, w.conv_out_w, p);
}

// Also hands the normalized tensor back through ln_post, which must not be null.
ggml_tensor * head(ggml_context * ctx, const QwenAsrWeights & w, ggml_tensor * x, ggml_tensor ** ln_post) {
    x = graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    *ln_post = x;
    x = graph::gelu_erf(ctx, graph::linear(ctx, x, w.proj1_w, w.proj1_b));
    return graph::linear(ctx, x, w.proj2_w, w.proj2_b);
}

} // namespace

// For example, with enc_n_window = 50 and 250 frames: chunks of 100 frames, 3 chunks, the last
// with 50 frames, 13 tokens per full chunk and 7 in the last, so 39 padded and 33 valid tokens.
// Only the last chunk can be short, so the valid tokens form one unbroken run from the start.
EncoderGeometry encoder_geometry(int32_t n_mel_frames, const QwenAsrHParams & hp) {
    EncoderGeometry g;
    g.chunk_frames = 2 * hp.enc_n_window;
    // Leaves n_chunks at 0, which build_encoder_graph rejects.
    if (n_mel_frames <= 0 || hp.enc_n_window <= 0) {
        return g;
    }
    g.n_chunks = (n_mel_frames + g.chunk_frames - 1) / g.chunk_frames;
    // Lies between 1 and chunk_frames: 200 frames in chunks of 100 give two chunks with a full
    // last one, not an empty third.
    g.last_chunk_frames = n_mel_frames - (g.n_chunks - 1) * g.chunk_frames;
    g.per_chunk_tokens = halve_three_times(g.chunk_frames);
    g.last_chunk_tokens = halve_three_times(g.last_chunk_frames);
    g.padded_tokens = g.n_chunks * g.per_chunk_tokens;
    g.valid_tokens = g.last_chunk_tokens + (g.n_chunks - 1) * g.per_chunk_tokens;
    return g;
}

void pack_mel_chunks(const float * mel, int32_t n_mels, int32_t n_frames, const EncoderGeometry & g,
                     float * out) {
    const size_t cf = static_cast<size_t>(g.chunk_frames);
    // Clearing the whole buffer first provides the zero tail of the short last chunk, as the
    // copies below write only real frames. The caller must supply chunk_frames * n_mels * n_chunks
    // floats.
    std::memset(out, 0, cf * static_cast<size_t>(n_mels) * static_cast<size_t>(g.n_chunks) * sizeof(float));
    for (int32_t c = 0; c < g.n_chunks; ++c) {
        const int32_t first = c * g.chunk_frames;
        const int32_t count = c + 1 == g.n_chunks ? g.last_chunk_frames : g.chunk_frames;
        for (int32_t m = 0; m < n_mels; ++m) {
            const float * src = mel + static_cast<size_t>(m) * n_frames + first;
            // With 128 mel rows and 100-frame chunks, row 2 of chunk 1 is read from frame 100 of
            // mel row 2 and written at (128 + 2) * 100 = 13000.
            float * dst = out + (static_cast<size_t>(c) * n_mels + m) * cf;
            std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
        }
    }
}

std::vector<float> sinusoid_table(int32_t channels, int32_t positions, double max_timescale) {
    // Negative arguments are clamped before the conversion to size_t, where they would otherwise
    // become huge sizes.
    std::vector<float> table(static_cast<size_t>(std::max(channels, 0)) * std::max(positions, 0), 0.0f);
    if (channels <= 0 || channels % 2 != 0 || positions <= 0) {
        return table;
    }
    const int32_t half = channels / 2;
    // A two-channel table has one frequency; its increment is never used.
    const double inc = half > 1 ? std::log(max_timescale) / (half - 1) : 0.0;
    for (int32_t p = 0; p < positions; ++p) {
        float * row = table.data() + static_cast<size_t>(p) * channels;
        for (int32_t j = 0; j < half; ++j) {
            // The frequencies fall geometrically from 1 to 1 / max_timescale. With 4 channels and
            // a timescale of 10000 they are 1 and 0.0001, and row 0 reads 0, 0, 1, 1.
            const double angle = p * std::exp(-inc * j);
            row[j] = static_cast<float>(std::sin(angle));
            row[half + j] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

int32_t attention_window_tokens(const EncoderGeometry & g, const QwenAsrHParams & hp) {
    const int32_t chunks = g.chunk_frames > 0 ? hp.enc_n_window_infer / g.chunk_frames : 0;
    // A lone chunk may be short, so its own token count is used. For 100-frame chunks and a window
    // of 800 frames, long audio gets 8 * 13 = 104 tokens.
    const int32_t longest = g.n_chunks > 1 ? g.per_chunk_tokens : g.last_chunk_tokens;
    return chunks >= 1 ? chunks * longest : g.valid_tokens;
}

// With 10 valid keys and a window of 4, row 5 opens keys 4 to 7 and row 9 opens 8 and 9; row 11 is
// clamped to row 9. The lower bounds of 1 prevent division by zero and keep key 0 open for an
// utterance without tokens, since softmax over a row of only -inf gives NaN.
void fill_window_row(float * row, int32_t length, int32_t valid, int32_t r, int32_t window_tokens) {
    valid = std::max(valid, 1);
    const int32_t window = std::max(window_tokens, 1);
    const int32_t first = std::min(r, valid - 1) / window * window;
    const int32_t last = std::min(first + window, valid);
    for (int32_t c = 0; c < length; ++c) {
        row[c] = c >= first && c < last ? 0.0f : -INFINITY;
    }
}

// The values are 32-bit floats, so a graph built with an F16 mask needs them converted before
// upload.
std::vector<float> encoder_mask(const EncoderGeometry & g, int32_t window_tokens) {
    const auto n = static_cast<size_t>(g.valid_tokens);
    std::vector<float> mask(n * n);
    for (int32_t r = 0; r < g.valid_tokens; ++r) {
        fill_window_row(mask.data() + r * n, g.valid_tokens, g.valid_tokens, r, window_tokens);
    }
    return mask;
}

// One pre-norm transformer layer over [d_model, T, B]: attention and feed-forward each add their
// result to the unnormalized input. Both attention paths compute softmax(q * k / sqrt(d) + mask) *
// v. d_model must be divisible by n_heads, or the reshape into heads fails.
ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const EncoderLayer & l,
                            int32_t d_model, int32_t n_heads, bool use_flash) {
    const int64_t d = d_model / n_heads;
    const int64_t t = x->ne[1];
    const int64_t b = x->ne[2];
    ggml_tensor * h = graph::layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    const auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {
        ggml_tensor * y = ggml_reshape_4d(ctx, graph::linear(ctx, h, w, bias), d, n_heads, t, b);
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)); // [d, T, heads, B]
    };
    ggml_tensor * q = heads(l.q_w, l.q_b);
    ggml_tensor * k = heads(l.k_w, l.k_b);
    ggml_tensor * v = heads(l.v_w, l.v_b);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    ggml_tensor * att = nullptr;
    if (use_flash) {
        att = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f); // [d, heads, T, B]
        // Requests 32-bit precision from the backend, as half-precision attention scores can
        // overflow.
        ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q); // [T_k, T_q, heads, B]
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        // ggml_mul_mat contracts over the first dimension of both operands, so the values are
        // transposed to put time first.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T, d, heads, B]
        att = ggml_mul_mat(ctx, vt, probs);                                  // [d, T_q, heads, B]
        // Brings the result to [d, heads, T, B], the layout flash attention already returns, so
        // that the reshape below joins the heads of one token.
        att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));
    }
    att = ggml_reshape_3d(ctx, att, d_model, t, b);
    x = ggml_add(ctx, x, graph::linear(ctx, att, l.out_w, l.out_b));
    h = graph::layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    h = graph::gelu_erf(ctx, graph::linear(ctx, h, l.fc1_w, l.fc1_b));
    return ggml_add(ctx, x, graph::linear(ctx, h, l.fc2_w, l.fc2_b));
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const EncoderGeometry & g, ggml_type mask_type) {
    EncoderGraph out;
    if (ctx == nullptr || g.n_chunks < 1) {
        log(MURMEX_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)",
            static_cast<void *>(ctx), g.n_chunks);
        return out;
    }
    const int64_t dm = hp.enc_d_model;
    out.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel_in", g.chunk_frames, hp.enc_num_mel_bins, 1, g.n_chunks);
    out.pos_in = input(ctx, GGML_TYPE_F32, "enc.pos_emb.in", dm, g.per_chunk_tokens);
    out.mask_in = input(ctx, mask_type, "enc.attn_mask.in", g.valid_tokens, g.valid_tokens);
    ggml_tensor * x = subsample(ctx, w, out.mel_in);
    // The position table and the flat reshape below both rely on this count, so a mismatch ends
    // the build here instead of tripping a ggml assertion later.
    if (x->ne[0] != g.per_chunk_tokens) {
        log(MURMEX_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
            static_cast<long long>(x->ne[0]), static_cast<long long>(g.per_chunk_tokens));
        return EncoderGraph{};
    }
    x = flatten_tokens(ctx, w, x);
    out.subsample_out = x;
    // pos_in covers a single chunk and broadcasts over the rest, which is what restarts the
    // positions in each chunk.
    x = ggml_cont(ctx, ggml_add(ctx, x, out.pos_in));
    x = ggml_reshape_2d(ctx, x, dm, g.padded_tokens);
    // Padding sits only at the end of the last chunk, so keeping the first valid_tokens columns
    // removes exactly that: 33 of 39 in the case worked out above.
    if (g.valid_tokens < g.padded_tokens) {
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, dm, g.valid_tokens, x->nb[1], 0));
    }
    out.pos_add_out = x;
    // The mask type also selects the attention path: F16 means flash attention, any other type the
    // explicit softmax.
    const bool flash = mask_type == GGML_TYPE_F16;
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = encoder_block(ctx, x, out.mask_in, w.enc_layers[static_cast<size_t>(i)], hp.enc_d_model,
                          hp.enc_n_heads, flash);
        if (i == 0) {
            out.block0_out = x;
        }
    }
    out.block_last_out = x;
    out.output = head(ctx, w, x, &out.ln_post_out);
    ggml_set_name(out.output, "enc.proj.out");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (out.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    for (ggml_tensor * t : {out.subsample_out, out.pos_add_out, out.block0_out, out.block_last_out,
                            out.ln_post_out, out.output}) {
        dump_mark_output(t);
        ggml_build_forward_expand(out.graph, t);
    }
    return out;
}

// Encodes n_batch utterances, each padded to max_chunks. Padding tokens stay in the sequence and
// in the output, so the mask has to keep them out of attention and the caller reads only the first
// valid tokens of each utterance.
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                         const QwenAsrHParams & hp, int32_t max_chunks, int32_t n_batch,
                                         ggml_type mask_type) {
    EncoderGraph out;
    if (ctx == nullptr || max_chunks <= 0 || n_batch <= 0) {
        log(MURMEX_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
            max_chunks, n_batch);
        return out;
    }
    const int64_t dm = hp.enc_d_model;
    const int32_t per_chunk = halve_three_times(2 * hp.enc_n_window);
    const int64_t length = int64_t{max_chunks} * per_chunk;
    out.n_batch = n_batch;
    out.max_chunks = max_chunks;
    out.per_chunk_tokens = per_chunk;
    out.tokens_per_utterance = static_cast<int32_t>(length);
    // Chunks of one utterance must be adjacent, because the reshape below cuts the tokens into
    // equal runs of max_chunks. With max_chunks = 3, utterance 1 starts at chunk 3, and unused
    // chunks still occupy their slots.
    out.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel_in", 2 * hp.enc_n_window, hp.enc_num_mel_bins, 1,
                       int64_t{n_batch} * max_chunks);
    out.pos_in = input(ctx, GGML_TYPE_F32, "enc.pos_emb.in", dm, per_chunk);
    // Each utterance has its own square mask, shared by its heads. Rows past the valid tokens need
    // an open key as well, which fill_window_row provides.
    out.mask_in = input(ctx, mask_type, "enc.attn_mask.in", length, length, 1, n_batch);
    ggml_tensor * x = subsample(ctx, w, out.mel_in);
    if (x->ne[0] != per_chunk) {
        log(MURMEX_LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
            static_cast<long long>(x->ne[0]), static_cast<long long>(per_chunk));
        return EncoderGraph{};
    }
    x = flatten_tokens(ctx, w, x);
    x = ggml_cont(ctx, ggml_add(ctx, x, out.pos_in));
    x = ggml_reshape_3d(ctx, x, dm, length, n_batch);
    const bool flash = mask_type == GGML_TYPE_F16;
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = encoder_block(ctx, x, out.mask_in, w.enc_layers[static_cast<size_t>(i)], hp.enc_d_model,
                          hp.enc_n_heads, flash);
    }
    out.output = head(ctx, w, x, &out.ln_post_out);
    ggml_set_name(out.output, "enc.proj.out");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (out.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

} // namespace murmex::qwen3_asr
