/*
 * Turns the encoder's weights and parameters into one ggml graph, without running it. Data flows
 * from the mel input through subsampling, optional scaling, frame gathering and speaker kernels,
 * then the blocks and an optional prompt head. Values known only at run time, such as masks and
 * positions, become input tensors left in EncoderGraph, and those a configuration does not need
 * stay null. The graph pointer is set last, so a build that stops early leaves it null even if
 * other fields are already filled. fill_pos_table computes the sinusoids for the position input.
 */
#include "blocks/fastconformer_encoder.h"

#include "blocks/graph_ops.h"
#include "core/env.h"
#include "core/log.h"

#include <cmath>
#include <cstring>

namespace murmex::parakeet {

// The tensors and the graph belong to the ggml context: destroying an EncoderGraph frees none of
// them, and its pointers dangle once that context is freed.
EncoderGraph::~EncoderGraph() = default;

namespace {

// Returns null if ggml cannot create the tensor. The input flag makes the graph allocator give the
// tensor memory from the start of the graph, so it can be filled before the run.
ggml_tensor * input_tensor(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                           int64_t ne3, const char * name) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    if (t != nullptr) {
        ggml_set_name(t, name);
        ggml_set_input(t);
    }
    return t;
}

bool name_mentions_metal(const char * name) {
    return name != nullptr &&
           (std::strstr(name, "Metal") != nullptr || std::strstr(name, "metal") != nullptr);
}

} // namespace

// The subsampling projection comes first, then nine matrices per layer in layer order. Pointers
// are passed on without a null check.
std::vector<ggml_tensor *> product_weights(const EncoderWeights & w) {
    std::vector<ggml_tensor *> out = {w.pre_encode.out_w};
    for (const ConformerLayerWeights & l : w.layers) {
        out.insert(out.end(), {l.ff1_linear1_w, l.ff1_linear2_w, l.q_w, l.k_w, l.v_w, l.out_w, l.pos_w,
                               l.ff2_linear1_w, l.ff2_linear2_w});
    }
    return out;
}

conformer::SwitchBytes encoder_switch_bytes(const HParams & hp, const char * backend_name) {
    conformer::SwitchBytes sw;
    sw.direct_pw_conv = use_direct_pw_conv(backend_name) ? 1 : 0;
    sw.direct_conv0 = 1;
    // This switch and the next read the same two variables but pass a different last argument:
    // true for the blocks, true for the subsampling only when the back end's name does not mention
    // Metal.
    sw.direct_dw_conv = env_switch("MURMEX_CONV_DIRECT_DW", "MURMEX_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    sw.direct_dw_pre_encode =
        env_switch("MURMEX_CONV_DIRECT_DW", "MURMEX_CONV_NO_DIRECT_DW", !name_mentions_metal(backend_name))
            ? 1
            : 0;
    // The style with right context is not causal, even when a window later gives it a chunk mask.
    sw.causal = hp.att_context_style == att_style_chunked_limited ? 1 : 0;
    sw.kestrel_s2 = hp.kestrel ? 1 : 0;
    sw.kestrel_s3 = hp.kestrel ? 1 : 0;
    return sw;
}

namespace {

struct Block0Sink {
    EncoderGraph * out;
};

// Receives the named steps of block 0 while the block is being built. Each tensor gets a name such
// as enc.block.0.after_ff1, and the five steps compared below are also kept in the EncoderGraph.
void name_block0(void * user, const char * step, ggml_tensor * t, ggml_context *) {
    EncoderGraph & g = *static_cast<Block0Sink *>(user)->out;
    ggml_format_name(t, "enc.block.0.%s", step);
    if (std::strcmp(step, "after_ff1") == 0) {
        g.block0_after_ff1 = t;
    } else if (std::strcmp(step, "after_attn") == 0) {
        g.block0_after_attn = t;
    } else if (std::strcmp(step, "after_conv") == 0) {
        g.block0_after_conv = t;
    } else if (std::strcmp(step, "after_ff2") == 0) {
        g.block0_after_ff2 = t;
    } else if (std::strcmp(step, "out") == 0) {
        g.block0_out = t;
    }
}

// A frame masked to zero does not yield zero: the biases remain, giving w2·relu(b1) + b2.
ggml_tensor * speaker_ffn(ggml_context * ctx, ggml_tensor * x, const SpeakerKernel & k) {
    ggml_tensor * h = ggml_relu(ctx, graph::linear(ctx, x, k.w1, k.b1));
    return graph::linear(ctx, h, k.w2, k.b2);
}

} // namespace

ggml_tensor * inject_speaker_kernels(ggml_context * ctx, ggml_tensor * seq,
                                     const std::vector<SpeakerKernel> & kernels, bool enabled,
                                     ggml_tensor * spk_mask, ggml_tensor * bg_mask) {
    if (!enabled) {
        return seq;
    }
    // Each kernel adds to the running sequence, so a background kernel sees what its speaker kernel
    // made of it. Without masks the background kernel acts on silence: a constant column.
    ggml_tensor * x = seq;
    for (const SpeakerKernel & k : kernels) {
        // Only kernels of layer 0 act on the subsampled sequence; others are skipped.
        if (k.layer != 0) {
            continue;
        }
        if (!k.background) {
            // The mask has one value per frame and is broadcast over the features. It gates only
            // the kernel's input, while the sum keeps the unmasked sequence.
            x = ggml_add(ctx, x, speaker_ffn(ctx, spk_mask != nullptr ? ggml_mul(ctx, x, spk_mask) : x, k));
        } else if (spk_mask == nullptr) {
            // With a zero input w1 drops out, so relu(b1) is the whole hidden state. Shaped as a
            // single column, its result is broadcast by ggml_add over all frames.
            ggml_tensor * silence = ggml_reshape_2d(ctx, ggml_relu(ctx, k.b1), k.b1->ne[0], 1);
            x = ggml_add(ctx, x, graph::linear(ctx, silence, k.w2, k.b2));
        } else if (bg_mask != nullptr) {
            x = ggml_add(ctx, x, speaker_ffn(ctx, ggml_mul(ctx, x, bg_mask), k));
        }
    }
    return x;
}

void build_encoder_graph(EncoderGraph & out, ggml_context * ctx, const EncoderWeights & weights,
                         const HParams & hp, int n_mel_frames, int32_t flash_kv_type,
                         const char * backend_name, const BufferedWindow * window, int batch,
                         uint64_t options, const EncoderBuildStyle & style,
                         const ProjectedPositions * positions) {
    const char * label = style.label;
    const conformer::SwitchBytes sw = encoder_switch_bytes(hp, backend_name);
    // A batch of zero or less counts as one.
    const int64_t n_batch = batch < 2 ? 1 : batch;
    // Unpacks encoder_options: (true, 1, 40) gives a mask byte of 1, mode 1 and 40 kept frames. A
    // single input gets masks only for a kestrel model, and a real batch drops the multi-speaker
    // mode.
    const bool masks = (options & 0xff) != 0 && (n_batch >= 2 || hp.kestrel);
    const uint8_t multi_speaker = n_batch >= 2 ? 0 : static_cast<uint8_t>((options >> 8) & 0xff);
    const uint32_t kept = static_cast<uint32_t>(options >> 32);

    // Clears what an earlier build left, so each early return below ends with a null graph.
    out = EncoderGraph{};

    if (ctx == nullptr || n_mel_frames <= 0) {
        log(MURMEX_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", label,
            static_cast<void *>(ctx), n_mel_frames);
        return;
    }
    if (hp.subsampling_factor != 8) {
        log(MURMEX_LOG_ERROR, "%s encoder: unsupported subsampling_factor=%d (only 8 implemented)", label,
            hp.subsampling_factor);
        return;
    }
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log(MURMEX_LOG_ERROR, "%s encoder: n_mels=%d not divisible by subsampling_factor=%d", label,
            hp.num_mels, 8);
        return;
    }
    out.mel_in = input_tensor(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, n_batch, "mel.in");
    if (out.mel_in == nullptr) {
        log(MURMEX_LOG_ERROR, "%s encoder: failed to allocate mel_in tensor", label);
        return;
    }

    ggml_tensor * x = conformer::pre_encode(ctx, weights.pre_encode, out.mel_in, sw, "enc.pre_encode", label,
                                            masks ? &out.pre_encode_masks : nullptr);
    if (x == nullptr) {
        return;
    }
    out.pre_encode_out = x;
    if (hp.xscaling) {
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
        ggml_set_name(x, "enc.pre_encode.xscaled");
    }
    // A real batch has mode 0, so the reshape to two dimensions drops only dimensions of size one.
    // The caller's indices choose the frames and their order.
    if (multi_speaker == 1 && kept >= 1) {
        out.keep_in = input_tensor(ctx, GGML_TYPE_I32, kept, 1, 1, 1, "mt_keep.in");
        x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), out.keep_in);
        ggml_set_name(x, "enc.pre_encode.mt_gathered");
    }
    // Read after the gathering, so masks and positions fit the kept frames: 100 subsampled frames
    // with 40 kept give 40.
    const int64_t t_sub = x->ne[1];
    if (hp.has_speaker_kernels) {
        // In mode 0 both masks stay null, and inject_speaker_kernels takes its unmasked paths.
        if (multi_speaker != 0) {
            out.spk_mask_in = input_tensor(ctx, GGML_TYPE_F32, 1, t_sub, 1, 1, "spk_mask.in");
            out.bg_mask_in = input_tensor(ctx, GGML_TYPE_F32, 1, t_sub, 1, 1, "bg_mask.in");
        }
        x = inject_speaker_kernels(ctx, x, weights.speaker_kernels, true, out.spk_mask_in, out.bg_mask_in);
        ggml_set_name(x, "enc.pre_encode.spk_injected");
    }

    if (!weights.layers.empty()) {
        const int left = hp.att_context_left;
        const int right = hp.att_context_right;
        const bool chunk_mask =
            hp.att_context_style == att_style_chunked_limited ||
            (hp.att_context_style == att_style_chunked_limited_with_rc && window != nullptr);
        // c is the chunk length, w the past context in whole chunks plus the chunk itself, n the
        // chunk count rounded up. Left 70 and right 13 over 1100 frames give c = 14, w = 84 and n
        // = 79. An unlimited right context of -1 gives c = 0, hence the guards against dividing by
        // it.
        const int64_t c = right + 1;
        const int64_t w = c > 0 ? (left / c + 1) * c : 0;
        const int64_t n = c > 0 ? (t_sub + right) / c : 0;
        // Windows are used only when the sequence is over twelve times as long as one. In the
        // example 84 · 12 = 1008 < 1100, and the mask shrinks from 1100 · 1100 = 1,210,000 values
        // to 84 · 14 · 79 = 92,904.
        const bool windowed = n_batch == 1 && hp.att_context_style == att_style_chunked_limited && !masks &&
                              right >= 0 && left >= 0 && w * 12 < t_sub;
        int64_t pos_cols = 0;
        if (windowed) {
            pos_cols = right + w;
        } else if (left < 0 || right < 0 || chunk_mask) {
            // Every offset from t_sub - 1 down to -(t_sub - 1), so 5 frames need 9 columns. A
            // chunk mask over the full sequence needs them all, even with limited contexts.
            pos_cols = 2 * t_sub - 1;
        } else {
            pos_cols = left + right + 1;
        }
        out.windowed = windowed ? 1 : 0;
        if (chunk_mask) {
            out.chunk_mask_in =
                windowed ? input_tensor(ctx, GGML_TYPE_F32, w, c, 1, n, "attn.chunked_mask.in")
                         : input_tensor(ctx, GGML_TYPE_F32, t_sub, t_sub, 1, 1, "attn.chunked_mask.in");
        }
        if (window != nullptr && window->valid_frames >= 0 && window->valid_frames < t_sub) {
            out.conv_pad_mask_in = input_tensor(ctx, GGML_TYPE_F32, t_sub, 1, 1, 1, "conv.pad_mask.in");
        }
        // The batch sits in the last dimension for attention but in the third for convolution.
        // This convolution mask replaces the window's when both apply.
        if (masks) {
            out.attn_pad_mask_in = input_tensor(ctx, GGML_TYPE_F32, t_sub, 1, 1, n_batch, "attn.pad_mask.in");
            out.conv_pad_mask_in =
                input_tensor(ctx, GGML_TYPE_F32, t_sub, 1, n_batch, 1, "conv.pad_mask.batch.in");
        }

        conformer::BlockConfig cfg;
        cfg.d_model = hp.d_model;
        cfg.n_heads = hp.n_heads;
        cfg.conv_kernel = hp.conv_kernel;
        cfg.flash_kv_type = flash_kv_type;
        bool flash = true;
        bool unused = true;
        apply_flash_env(flash, unused);
        // A caller's own flag of 0 or 1 wins over the environment.
        cfg.flash = style.flash >= 0 ? style.flash : (flash ? 1 : 0);
        cfg.switches = sw;
        cfg.att_context_left = left;
        cfg.att_context_right = right;
        cfg.chunk_mask_in_use = chunk_mask ? 1 : 0;
        cfg.windowed_chunks = windowed ? 1 : 0;
        cfg.chunk_mask = out.chunk_mask_in;
        cfg.attn_pad_mask = out.attn_pad_mask_in;
        cfg.conv_context_left = hp.conv_context_left;
        cfg.conv_context_right = hp.conv_context_right;
        cfg.conv_pad_mask = out.conv_pad_mask_in;
        cfg.conv_norm_is_layer_norm = hp.conv_norm_type == 1 ? 1 : 0;
        // Full-length relative positions do not depend on the input: a session's projection covers them,
        // in the form every block reads.
        const float scale = conformer::positions_scale(cfg, weights.layers.front());
        // Tests the column count, not the style: limited contexts of 4 and 4 over 5 frames also
        // give 9 columns and qualify.
        bool full_positions = !windowed && pos_cols == 2 * t_sub - 1;
        // A ProjectedPositions has a single scale, so one layer that needs another rules it out
        // for the whole stack.
        for (const ConformerLayerWeights & l : weights.layers) {
            full_positions = full_positions && conformer::positions_scale(cfg, l) == scale;
        }
        const bool projected = full_positions && positions != nullptr && positions->frames >= t_sub &&
                               positions->scale == scale && positions->layers.size() == weights.layers.size();
        // Positions were offered but are too short, scaled differently or made for another number
        // of layers. The caller learns what to project; without an offer positions_wanted stays 0.
        if (full_positions && positions != nullptr && !projected) {
            out.positions_wanted = t_sub;
            out.positions_scale = scale;
        }
        // With projected positions pos_emb_in stays null, so code that fills the inputs must check
        // for it.
        if (!projected) {
            out.pos_emb_in = input_tensor(ctx, GGML_TYPE_F32, hp.d_model, pos_cols, 1, 1, "pos_emb.in");
        }
        cfg.pos_padded = projected ? nullptr : conformer::pad_positions(ctx, out.pos_emb_in);
        cfg.pos_projected_scale = projected ? scale : 1.0f;

        const int n_layers = static_cast<int>(weights.layers.size());
        out.block_outputs.reserve(weights.layers.size());
        for (int i = 0; i < n_layers; ++i) {
            Block0Sink sink{&out};
            conformer::BlockConfig lc = cfg;
            if (projected) {
                ggml_tensor * all = positions->layers[static_cast<size_t>(i)];
                // Skips the columns for offsets beyond this sequence. With 100 cached frames and
                // t_sub = 40 the view starts at column 60, which holds offset 99 - 60 = 39, and
                // its 79 columns end at -39.
                lc.pos_projected = ggml_view_2d(ctx, all, all->ne[0], pos_cols, all->nb[1],
                                                static_cast<size_t>(positions->frames - t_sub) * all->nb[1]);
            }
            // The sink lives for one iteration, so the callback may use it only during this call.
            x = conformer::block(ctx, x, out.pos_emb_in, weights.layers[static_cast<size_t>(i)], lc,
                                 i == 0 ? name_block0 : nullptr, &sink);
            if (x == nullptr) {
                return;
            }
            out.block_outputs.push_back(x);
            // With 24 layers the middle one is index 12; a single layer is both middle and last.
            if (i == n_layers / 2) {
                out.block_mid_out = x;
                out.block_mid_index = i;
            }
            if (i == n_layers - 1) {
                out.block_last_out = x;
                out.block_last_index = i;
            }
        }
    }

    out.encoder_out = x;
    ggml_set_name(x, "enc.final");
    ggml_tensor * final_node = x;
    if (hp.has_prompt_head) {
        // The prompt head reads x further on. Marking it as an output keeps the allocator from
        // reusing its memory, so encoder_out can still be read after the run.
        ggml_set_output(x);
        out.prompt_in =
            input_tensor(ctx, GGML_TYPE_F32, hp.num_prompts, x->ne[1], x->ne[2], 1, "prompt.one_hot.in");
        if (out.prompt_in == nullptr) {
            log(MURMEX_LOG_ERROR, "%s encoder: failed to allocate prompt.one_hot.in tensor", label);
            return;
        }
        // Joined along the features: each frame grows from d_model to d_model + num_prompts
        // values, the input width prompt_w1 must have.
        ggml_tensor * h =
            ggml_concat(ctx, x, ggml_reshape_3d(ctx, out.prompt_in, hp.num_prompts, x->ne[1], x->ne[2]), 0);
        h = ggml_relu(ctx, graph::linear(ctx, h, weights.prompt_w1, weights.prompt_b1));
        h = graph::linear(ctx, h, weights.prompt_w2, weights.prompt_b2);
        ggml_set_name(h, "enc.prompted");
        out.prompt_out = h;
        final_node = h;
    }
    ggml_set_output(final_node);
    // graph_nodes is a fixed capacity: ggml aborts when a graph outgrows it, so a deeper stack may
    // need a larger value from the style.
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, style.graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", label);
        return;
    }
    ggml_build_forward_expand(gf, final_node);
    if (hp.has_prompt_head) {
        ggml_build_forward_expand(gf, out.encoder_out);
    }
    out.output = final_node;
    out.graph = gf;
}

// With center = 4 and 9 positions the rows run from +4 to -4. Sines fill the even columns and
// cosines the odd ones, so the row of position 0 alternates 0 and 1. For an odd d the last column
// keeps the zero set here.
void fill_pos_table(std::vector<float> & out, int32_t d, int64_t n_positions, int64_t center) {
    out.assign(static_cast<size_t>(d) * static_cast<size_t>(n_positions), 0.0f);
    const float scale = -9.2103405f / static_cast<float>(d);
    for (int64_t i = 0; i < n_positions; ++i) {
        const float p = static_cast<float>(center - i);
        float * row = out.data() + i * d;
        for (int32_t k = 0; k < d / 2; ++k) {
            const float f = std::exp(scale * static_cast<float>(2 * k));
            row[2 * k] = std::sin(p * f);
            row[2 * k + 1] = std::cos(p * f);
        }
    }
}

} // namespace murmex::parakeet
