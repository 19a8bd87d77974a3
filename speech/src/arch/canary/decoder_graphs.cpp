// The Canary decoder graphs: the shared encoder-decoder transformer with its own head, and the dump
// names of the first, middle and last layers.
#include "arch/canary/graphs.h"

#include "core/dump.h"

namespace murmex::canary {
namespace {

constexpr const char * label = "canary";

// Builds the description that the shared encdec builders expect. It copies tensor pointers and
// keeps the address of w.layers, so w must outlive the result and its layer vector must not be
// replaced meanwhile. The wrappers below make a new one for each call.
encdec::Decoder decoder_of(const Weights & w, const HParams & hp) {
    encdec::Decoder d;
    d.token_embed = w.token_embed;
    d.pos_enc = w.pos_enc;
    d.embed_norm_w = w.embed_norm_w;
    d.embed_norm_b = w.embed_norm_b;
    d.layers = &w.layers;
    d.norm_w = w.norm_w;
    d.norm_b = w.norm_b;
    d.head_w = w.head_w;
    d.head_b = w.head_b;
    d.d_model = hp.dec_d_model;
    d.n_heads = hp.dec_n_heads;
    // The comparison is exact: any other string, including "ReLU", turns the flag off.
    d.relu = hp.activation == "relu";
    d.log_softmax = true;
    return d;
}

// The values are matched by position, so their order must follow the fields of encdec::Cache.
// Swapping two of the same type, such as self_k and cross_k, would still compile.
encdec::Cache cache_of(const KvCache & kv) {
    return {kv.self_k, kv.self_v, kv.cross_k, kv.cross_v, kv.n_ctx, kv.n_cross, kv.batch};
}

// With 24 layers this picks 0, 12 and 23; with two layers 0 and 1; with one layer just 0. Indices
// above 63 are refused, so with 100 layers 0 and 50 pass but 99 does not. Writing l + 1 ==
// n_layers avoids the unsigned wrap of n_layers - 1 at zero.
bool dump_layer(size_t l, size_t n_layers) {
    return l <= 63 && (l == 0 || l == n_layers / 2 || l + 1 == n_layers);
}

// The index becomes part of the tensor name, for example dec.layer.12.ffn.out.
void name_layer(ggml_tensor * t, const char * what, size_t l) {
    ggml_format_name(t, "dec.layer.%zu.%s", l, what);
    dump_mark_output(t);
}

} // namespace

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, int t_enc) {
    return encdec::build_cross_kv_graph(ctx, decoder_of(w, hp), cache_of(kv), t_enc, label);
}

// Takes t_max, one length for the whole batch, where the single form takes the utterance's own
// t_enc.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int t_max, int batch) {
    return encdec::build_cross_kv_graph_batched(ctx, decoder_of(w, hp), cache_of(kv), t_max, batch);
}

// Only the query and output projections are passed in, because keys and values come from the cross
// tensors in kv. Those must have been filled for this utterance first, which is the work of the
// cross KV graph.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const KvCache & kv, ggml_tensor * q_w,
                              ggml_tensor * q_b, ggml_tensor * o_w, ggml_tensor * o_b, int n_heads, int d,
                              int layer, int t_enc, bool flash) {
    return encdec::cross_attention(ctx, x, cache_of(kv), q_w, q_b, o_w, o_b, n_heads, d, layer, t_enc, flash);
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Weights & w, const HParams & hp,
                                    const KvCache & kv, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash) {
    DecoderGraph g;
    // The shared builder returns the base type, so the result is assigned to the base part of g
    // only. The dumps list belongs to the derived type and is filled by the loop below.
    static_cast<encdec::DecoderGraph &>(g) = encdec::build_decoder_graph_kv(
        ctx, decoder_of(w, hp), cache_of(kv), n_tokens, n_past, t_enc, argmax, flash, label);
    // Counted from the graph that was built, not from hp, so a result without layers skips the
    // loop.
    const size_t n_layers = g.layers.size();
    for (size_t l = 0; l < n_layers; ++l) {
        if (!dump_layer(l, n_layers)) {
            continue;
        }
        const encdec::LayerOutputs & outs = g.layers[l];
        name_layer(outs.self_attn, "self_attn.out", l);
        name_layer(outs.cross_attn, "cross_attn.out", l);
        name_layer(outs.ffn, "ffn.out", l);
        // The layer index is stored with the tensors because the list has gaps: its second entry
        // may be layer 12.
        g.dumps.push_back({static_cast<int32_t>(l), outs.self_attn, outs.cross_attn, outs.ffn});
    }
    return g;
}

StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int n_kv, int t_enc, bool flash) {
    return encdec::build_step_graph(ctx, decoder_of(w, hp), cache_of(kv), n_kv, t_enc, flash, label);
}

// The batched step also works with the common length t_max, and batch should agree with the one kv
// was made for.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int n_kv, int t_max, int batch, bool flash) {
    return encdec::build_step_graph_batched(ctx, decoder_of(w, hp), cache_of(kv), n_kv, t_max, batch, flash,
                                            label);
}

} // namespace murmex::canary
