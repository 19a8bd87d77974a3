// The Cohere encoder: the shared FastConformer graph (no input scaling, unlimited attention context,
// batch-norm convolution module) and the projection to the decoder width.
#include "arch/cohere/graphs.h"

#include "blocks/fastconformer_encoder.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

namespace murmex::cohere {
namespace {

parakeet::HParams encoder_params(const HParams & hp) {
    parakeet::HParams e;
    e.n_layers = hp.encoder.n_layers;
    e.d_model = hp.encoder.d_model;
    e.n_heads = hp.encoder.n_heads;
    e.conv_kernel = hp.encoder.conv_kernel;
    e.subsampling_factor = hp.encoder.subsampling_factor;
    e.num_mels = hp.frontend.num_mels;
    return e;
}

ggml_tensor * name_block(ggml_tensor * t, int32_t index) {
    if (t != nullptr) {
        ggml_format_name(t, "enc.block.%d.out", index);
        dump_mark_output(t);
    }
    return t;
}

} // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_frames,
                                 int32_t precision, bool flash, const char * backend_name) {
    EncoderGraph out;
    if (ctx == nullptr || n_frames <= 0) {
        log(MURMEX_LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
            static_cast<void *>(ctx), n_frames);
        return out;
    }
    if (hp.encoder.subsampling_factor != 8 || hp.frontend.num_mels != 128) {
        log(MURMEX_LOG_ERROR,
            "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
            hp.encoder.subsampling_factor, hp.frontend.num_mels);
        return out;
    }
    // The shared builder reads the flash switches from the environment itself; the session's flag is the
    // same choice on every back end but Metal.
    (void)flash;
    parakeet::EncoderGraph g;
    parakeet::build_encoder_graph(g, ctx, w.encoder, encoder_params(hp), n_frames, precision, backend_name,
                                  nullptr, 1, 0);
    if (g.graph == nullptr || g.encoder_out == nullptr) {
        return out;
    }
    out.mel_in = g.mel_in;
    out.pos_in = g.pos_emb_in;
    out.pre_encode_out = dump_mark_output(g.pre_encode_out);
    out.block0_out = name_block(g.block0_out, 0);
    const auto n_blocks = static_cast<int32_t>(g.block_outputs.size());
    const int32_t mid = n_blocks / 2 - 1;
    if (mid >= 1 && mid < n_blocks - 1) {
        out.block_mid_index = mid;
        out.block_mid_out = name_block(g.block_outputs[static_cast<size_t>(mid)], mid);
    }
    out.block_last_index = n_blocks - 1;
    // The last block's output is the encoder's final output.
    ggml_tensor * x = g.encoder_out;
    x->flags &= ~static_cast<int32_t>(GGML_TENSOR_FLAG_OUTPUT);
    ggml_set_name(x, "enc.final");
    dump_mark_output(x);
    out.block_last_out = x;
    out.final = x;
    ggml_tensor * proj = graph::linear(ctx, x, w.proj_w, w.proj_b);
    ggml_set_name(proj, "enc_dec_proj.out");
    ggml_set_output(proj);
    ggml_build_forward_expand(g.graph, proj);
    out.proj_out = proj;
    out.output = proj;
    out.graph = g.graph;
    return out;
}

} // namespace murmex::cohere
