/*
 * Describes one encoder block as a table of name pattern, weight kind, symbolic shape and
 * destination handle, and leaves the lookup to `bind_table`. The layer number fills the %d of each
 * pattern, so layer 3 reads "enc.blocks.3.attn.q.weight" into `b.q_w`. The result of `bind_table`
 * is returned unchanged.
 */
#include "blocks/audio_encoder_block.h"

namespace murmex::audio_encoder {

bool bind_block(ggml_context * weights, const Dims & dims, int layer, BlockTensors & b, const char * tag) {
    constexpr WeightKind M = WeightKind::matrix;
    constexpr WeightKind V = WeightKind::vector;
    // Shapes are in ggml order, input width first: fc1 is {"e", "f"} and fc2 {"f", "e"}. A bias
    // has the output width of its matrix, hence "f" for fc1. Each row must point at its own field,
    // since a wrong pointer of equal shape would go unnoticed here.
    return bind_table(weights, dims,
                      {
                          {"enc.blocks.%d.norm_attn.weight", V, {"e"}, &b.norm_attn_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"e"}, &b.norm_attn_b},
                          {"enc.blocks.%d.attn.q.weight", M, {"e", "e"}, &b.q_w},
                          {"enc.blocks.%d.attn.q.bias", V, {"e"}, &b.q_b},
                          {"enc.blocks.%d.attn.k.weight", M, {"e", "e"}, &b.k_w},
                          {"enc.blocks.%d.attn.v.weight", M, {"e", "e"}, &b.v_w},
                          {"enc.blocks.%d.attn.v.bias", V, {"e"}, &b.v_b},
                          {"enc.blocks.%d.attn.out.weight", M, {"e", "e"}, &b.out_w},
                          {"enc.blocks.%d.attn.out.bias", V, {"e"}, &b.out_b},
                          {"enc.blocks.%d.norm_ffn.weight", V, {"e"}, &b.norm_ffn_w},
                          {"enc.blocks.%d.norm_ffn.bias", V, {"e"}, &b.norm_ffn_b},
                          {"enc.blocks.%d.ffn.fc1.weight", M, {"e", "f"}, &b.fc1_w},
                          {"enc.blocks.%d.ffn.fc1.bias", V, {"f"}, &b.fc1_b},
                          {"enc.blocks.%d.ffn.fc2.weight", M, {"f", "e"}, &b.fc2_w},
                          {"enc.blocks.%d.ffn.fc2.bias", V, {"e"}, &b.fc2_b},
                      },
                      tag, layer);
}

} // namespace murmex::audio_encoder
