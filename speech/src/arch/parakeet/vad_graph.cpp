// The voice-activity head: a speech probability per encoder frame on top of the pre-encoder.
#include "arch/parakeet/graphs.h"
#include "arch/parakeet/switches.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

namespace murmex::parakeet {

// g.graph is assigned only after every tensor is built, so an early return hands back g without a
// new graph, though mel_in and later handles may be set.
VadGraph build_vad_graph(ggml_context * ctx, const ParakeetWeights & w, const ModelHParams & hp,
                         int n_mel_frames, const char * backend_name) {
    VadGraph g;
    if (ctx == nullptr || n_mel_frames < 1 || !hp.has_vad_head || w.vad_proj_w == nullptr) {
        log(MURMEX_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return g;
    }
    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1);
    ggml_set_name(g.mel_in, "vad.mel.in");
    ggml_set_input(g.mel_in);
    // The head runs the pre-encoder in its non-causal form, unlike the streaming encoder. Length
    // masks are requested only when the model uses that masking.
    const conformer::SwitchBytes sw = convolution_switches(backend_name, false, hp.kestrel_length_masking);
    ggml_tensor * x =
        conformer::pre_encode(ctx, w.encoder.pre_encode, g.mel_in, sw, "vad.pre_encode", "parakeet vad",
                              hp.kestrel_length_masking ? &g.length_masks : nullptr);
    if (x == nullptr) {
        return g;
    }
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]); // [D, T]
    g.pre_encode_out = x;
    const int64_t hv = hp.vad_hidden;
    // The reshape gives linear a plain [inputs, outputs] matrix. ggml requires the element count
    // to stay the same, so the stored weight must hold exactly d_model * vad_hidden values.
    ggml_tensor * pw = ggml_reshape_2d(ctx, w.vad_proj_w, hp.d_model, hv);
    g.proj = ggml_silu(ctx, graph::linear(ctx, x, pw, w.vad_proj_b));
    ggml_set_name(g.proj, "vad.proj");
    // Time-major [T, H] for the 1-D convolution, padded to keep the frame count.
    ggml_tensor * c = graph::conv1d(ctx, w.vad_ctx_w, ggml_cont(ctx, ggml_transpose(ctx, g.proj)), 1,
                                    hp.vad_context_kernel / 2, 1);
    // c is [T, H] here, so the bias becomes [1, H] and ggml_add repeats each channel's value over
    // all frames. With an odd kernel such as 5, the padding of 2 on each side has kept T
    // unchanged.
    c = ggml_add(ctx, ggml_reshape_2d(ctx, c, c->ne[0], c->ne[1]), ggml_reshape_2d(ctx, w.vad_ctx_b, 1, hv));
    // Transposed back to [H, T], because the next linear layer reads features along the first
    // dimension. ggml_cont turns the transposed view into contiguous memory.
    g.ctx = ggml_cont(ctx, ggml_transpose(ctx, ggml_silu(ctx, c)));
    ggml_set_name(g.ctx, "vad.ctx");
    // A single output row makes the result [1, T], one value for each frame.
    ggml_tensor * ow = ggml_reshape_2d(ctx, w.vad_out_w, hv, 1);
    g.prob = ggml_sigmoid(ctx, graph::linear(ctx, g.ctx, ow, w.vad_out_b));
    ggml_set_name(g.prob, "vad.prob");
    ggml_set_output(g.prob);
    g.graph = ggml_new_graph_custom(ctx, 1024, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.prob);
    dump_mark_output(g.pre_encode_out);
    dump_mark_output(g.proj);
    dump_mark_output(g.ctx);
    return g;
}

} // namespace murmex::parakeet
