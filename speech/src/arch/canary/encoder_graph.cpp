// The Canary encoder: the shared FastConformer graph (no input scaling, unlimited attention context) and
// the optional projection to the decoder width.
#include "arch/canary/graphs.h"

#include "blocks/fastconformer_encoder.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

namespace murmex::canary {
namespace {

constexpr int encoder_graph_nodes = 16384;

// Carries over just the fields listed; the rest of the parakeet parameters keep their defaults.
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

void name_block(ggml_tensor * t, int32_t index) {
    if (t != nullptr) {
        ggml_format_name(t, "enc.block.%d.out", index);
        dump_mark_output(t);
    }
}

} // namespace

// On failure it returns early with graph and output not filled in, and encode_one_to_host tests
// for that. On success, output is the tensor the decoder side consumes, with or without the
// projection.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 int32_t precision, bool flash, const char * backend_name) {
    EncoderGraph out;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log(MURMEX_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
            static_cast<void *>(ctx), n_mel_frames);
        return out;
    }
    // Refused before any node is created. The accepted pair leaves 128 / 8 = 16 mel bins after
    // subsampling.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log(MURMEX_LOG_ERROR,
            "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
            hp.subsampling_factor, hp.num_mels);
        return out;
    }
    parakeet::EncoderGraph g;
    const parakeet::EncoderBuildStyle style{"canary", encoder_graph_nodes, static_cast<int8_t>(flash ? 1 : 0)};
    parakeet::build_encoder_graph(g, ctx, w.encoder, encoder_params(hp), n_mel_frames, precision,
                                  backend_name, nullptr, 1, 0, style);
    if (g.graph == nullptr || g.encoder_out == nullptr) {
        return out;
    }
    out.mel_in = g.mel_in;
    out.pos_emb_in = g.pos_emb_in;
    out.pre_encode_out = dump_mark_output(g.pre_encode_out);
    out.block0_out = dump_mark_output(g.block0_out);
    out.block_mid_index = g.block_mid_index;
    out.block_last_index = g.block_last_index;
    // Block 0 is already exposed as block0_out, so the middle and last blocks are taken only from
    // index 1 up. This keeps a small encoder from naming one tensor twice. The indices themselves
    // are copied in either case.
    if (g.block_mid_index >= 1) {
        out.block_mid_out = g.block_mid_out;
        name_block(out.block_mid_out, g.block_mid_index);
    }
    if (g.block_last_index >= 1) {
        out.block_last_out = g.block_last_out;
        name_block(out.block_last_out, g.block_last_index);
    }
    ggml_tensor * x = g.encoder_out;
    // This name lasts only if a projection follows. Otherwise x is renamed to enc.final below, and
    // native_out and final_out are the same tensor.
    ggml_set_name(x, "enc.native");
    out.native_out = x;
    if (hp.encoder_decoder_proj) {
        // The projection is now the output; the native tensor survives only for a dump.
        x->flags &= ~static_cast<int32_t>(GGML_TENSOR_FLAG_OUTPUT);
        dump_mark_output(x);
        // Changes the width from the encoder's to the decoder's, for example [1280, T'] to [1024,
        // T'].
        x = graph::linear(ctx, x, w.proj_w, w.proj_b);
    }
    ggml_set_name(x, "enc.final");
    // The output flag keeps the allocator from reusing this memory before the host has read it.
    ggml_set_output(x);
    // The projection nodes were created after the shared builder finished its graph, so they have
    // to be added here or they would not be computed. Without a projection this adds nothing, as
    // ggml skips nodes already in the graph.
    ggml_build_forward_expand(g.graph, x);
    out.final_out = x;
    out.output = x;
    out.graph = g.graph;
    return out;
}

} // namespace murmex::canary
