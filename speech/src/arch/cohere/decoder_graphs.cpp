// The Cohere decoder graphs: the shared encoder-decoder transformer, with the token embedding as the
// output projection and every layer's output named for dumping.
#include "arch/cohere/graphs.h"

#include "core/dump.h"

namespace murmex::cohere {
namespace {

constexpr const char * label = "cohere";

// Describes the decoder to the shared builders. The layers are passed as a pointer into w, so w
// must outlive the returned object; the builders below use it only within a call that holds w.
// token_embed is set twice, as the embedding and as the head.
encdec::Decoder decoder_of(const Weights & w, const HParams & hp) {
    encdec::Decoder d;
    d.token_embed = w.token_embed;
    d.pos_enc = w.pos_enc;
    d.embed_norm_w = w.embed_norm_w;
    d.embed_norm_b = w.embed_norm_b;
    d.layers = &w.dec_layers;
    d.norm_w = w.final_norm_w;
    d.norm_b = w.final_norm_b;
    d.head_w = w.token_embed;
    d.head_b = w.head_b;
    d.d_model = hp.decoder.hidden_size;
    d.n_heads = hp.decoder.n_heads;
    d.relu = uses_relu(hp.decoder);
    d.log_softmax = hp.log_softmax;
    return d;
}

// The list is positional, so its order must follow the fields of encdec::Cache; swapping two
// tensors here would still compile.
encdec::Cache cache_of(const KvCache & kv) {
    return {kv.self_k, kv.self_v, kv.cross_k, kv.cross_v, kv.n_ctx, kv.n_cross, kv.batch};
}

} // namespace

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, int t_enc) {
    return encdec::build_cross_kv_graph(ctx, decoder_of(w, hp), cache_of(kv), t_enc, label);
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int t_max, int batch) {
    return encdec::build_cross_kv_graph_batched(ctx, decoder_of(w, hp), cache_of(kv), t_max, batch);
}

// Unlike the step builders below, this one names and marks intermediate results after the shared
// builder returns.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Weights & w, const HParams & hp,
                                    const KvCache & kv, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash) {
    DecoderGraph g = encdec::build_decoder_graph_kv(ctx, decoder_of(w, hp), cache_of(kv), n_tokens, n_past,
                                                    t_enc, argmax, flash, label);
    // This has to happen before the caller allocates the graph, since ggml may reuse the memory of
    // a tensor that is not flagged as an output.
    for (size_t l = 0; l < g.layers.size(); ++l) {
        ggml_format_name(g.layers[l].out, "dec.block.%zu.out", l);
        dump_mark_output(g.layers[l].out);
    }
    dump_mark_output(g.token_emb);
    dump_mark_output(g.pos_emb);
    dump_mark_output(g.embed_norm);
    dump_mark_output(g.logits_raw);
    return g;
}

// Takes one n_kv where build_decoder_graph_kv takes n_tokens and n_past, so the past length is not
// an argument of the build.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int n_kv, int t_enc, bool flash) {
    return encdec::build_step_graph(ctx, decoder_of(w, hp), cache_of(kv), n_kv, t_enc, flash, label);
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int n_kv, int t_max, int batch, bool flash) {
    return encdec::build_step_graph_batched(ctx, decoder_of(w, hp), cache_of(kv), n_kv, t_max, batch, flash,
                                            label);
}

} // namespace murmex::cohere
