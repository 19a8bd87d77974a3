/*
 * Keeps chosen encoder tensors through graph computation and writes them out as named debug dumps.
 * Marking has to come before allocation and writing after computation; both return at once when
 * dumping is off. The two functions share no state, only the graph struct, so the tensor list in
 * one must match the names handled in the other.
 */
#include "arch/parakeet/encoder_dumps.h"

#include "core/dump.h"

#include <string>

namespace murmex::parakeet {
namespace {

struct Dumped {
    ggml_tensor * tensor;
    const char * name;
    const char * label;
};

} // namespace

void mark_encoder_dumps(const EncoderGraph & g) {
    if (!dump_enabled()) {
        return;
    }
    for (ggml_tensor * t : {g.mel_in, g.pos_emb_in, g.chunk_mask_in, g.pre_encode_out, g.block0_after_ff1,
                            g.block0_after_attn, g.block0_after_conv, g.block0_after_ff2, g.block0_out,
                            g.block_mid_out, g.block_last_out, g.encoder_out, g.prompt_out}) {
        dump_mark_output(t);
    }
}

void write_encoder_dumps(const EncoderGraph & g, int32_t masked_frames, const float * host, int d) {
    if (!dump_enabled()) {
        return;
    }
    // These names are constant; the middle and last block are written separately because their
    // names carry a block index known only at run time.
    const Dumped fixed[] = {
        {g.mel_in, "enc.mel.in", "encoder.mel"},
        {g.pos_emb_in, "enc.pos_emb", "encoder.pos_emb"},
        {g.chunk_mask_in, "enc.attn.chunked_mask", "encoder.attn.chunked_mask"},
        {g.pre_encode_out, "enc.pre_encode.out", "encoder.pre_encode"},
        {g.block0_after_ff1, "enc.block.0.ff1", "encoder.block0.ff1"},
        {g.block0_after_attn, "enc.block.0.attn", "encoder.block0.attn"},
        {g.block0_after_conv, "enc.block.0.conv", "encoder.block0.conv"},
        {g.block0_after_ff2, "enc.block.0.ff2", "encoder.block0.ff2"},
        {g.block0_out, "enc.block.0.out", "encoder.block0.out"},
        {g.prompt_out, "enc.prompted", "encoder.prompted"},
    };
    for (const Dumped & item : fixed) {
        if (item.tensor != nullptr) {
            dump_tensor(item.name, item.tensor, item.label);
        }
    }
    // With block_mid_index 12 the dump is named "enc.block.12.out", while the label stays the same
    // for any index.
    if (g.block_mid_out != nullptr) {
        const std::string name = "enc.block." + std::to_string(g.block_mid_index) + ".out";
        dump_tensor(name.c_str(), g.block_mid_out, "encoder.block.mid.out");
    }
    if (g.block_last_out != nullptr) {
        const std::string name = "enc.block." + std::to_string(g.block_last_index) + ".out";
        dump_tensor(name.c_str(), g.block_last_out, "encoder.block.last.out");
    }
    // Zero still counts as masked and takes this branch; a negative value selects the graph's own
    // output. For 100 frames and d = 512 the host buffer must hold 51200 floats.
    if (masked_frames >= 0) {
        const int64_t shape[] = {masked_frames, d};
        dump_host_f32("enc.final", host, static_cast<size_t>(masked_frames) * static_cast<size_t>(d), shape,
                      2, "encoder.final");
    } else if (g.encoder_out != nullptr) {
        dump_tensor("enc.final", g.encoder_out, "encoder.final");
        if (g.prompt_out != nullptr) {
            dump_tensor("dec.enc_out", g.encoder_out, "decoder.enc_out");
        }
    }
}

} // namespace murmex::parakeet
