/*
 * Builds a complete model file from the fields of SmallModel: keys first, then a small vocabulary,
 * then tensors filled with seeded random values. The same sizes feed the keys and the tensor
 * shapes, so an unchanged model is consistent. Tests break it on purpose through omit and
 * reshaped, which act on single tensors, and through edit, which sees the whole writer just before
 * the file is written. Tensor dimensions are given in ggml order, with the row length first.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>

namespace moonshine_streaming_test {

bool SmallModel::write(const std::string & path, std::string & why) const {
    test_support::GgufWriter w;
    const std::string k = "stt.moonshine_streaming.";
    const auto u32 = [&](const std::string & key, int value) {
        w.set_u32(k + key, static_cast<uint32_t>(value));
    };
    w.set_str("general.architecture", "moonshine_streaming");
    u32("encoder.n_layers", enc_layers);
    u32("encoder.d_model", enc_d);
    u32("encoder.n_heads", enc_heads);
    u32("encoder.head_dim", enc_head_dim);
    u32("encoder.ffn_dim", enc_ffn);
    w.set_str(k + "encoder.activation", "gelu");
    w.set_f32(k + "encoder.frame_ms", 5.0f);
    u32("encoder.frame_len", frame_len);
    // The element type is fixed as unsigned whatever the numbers are, so a negative window is
    // stored as its bit pattern.
    w.set_array(k + "encoder.sliding_windows", GGUF_TYPE_UINT32, windows.data(), windows.size());
    u32("decoder.n_layers", dec_layers);
    u32("decoder.d_model", d);
    u32("decoder.n_heads", heads);
    // The head width is derived and not a field, so a test that changes d has to pick heads that
    // divide it.
    u32("decoder.head_dim", d / heads);
    u32("decoder.ffn_dim", dec_ffn);
    w.set_str(k + "decoder.activation", "silu");
    u32("decoder.vocab_size", vocab);
    u32("decoder.max_position_embeddings", max_positions);
    u32("bos_token_id", 1);
    u32("eos_token_id", 2);
    u32("pad_token_id", 0);
    u32("decoder_start_token_id", 1);
    w.set_bool(k + "adapter_has_proj", adapter_proj);
    w.set_str("stt.frontend.type", "raw");
    w.set_u32("stt.frontend.sample_rate", 16000);
    std::vector<std::string> pieces;
    for (int i = 0; i < vocab; ++i) {
        // Ids 0, 1 and 2 must stay the padding, start and end pieces, as the token id keys above
        // name them. The others are distinct words with the tokenizer's word-start mark in front,
        // for example the mark and w3 for id 3.
        pieces.push_back(i == 0   ? "<pad>"
                         : i == 1 ? "<s>"
                         : i == 2 ? "</s>"
                                  : "\xe2\x96\x81w" + std::to_string(i));
    }
    w.set_str("tokenizer.ggml.model", "bpe");
    w.set_strings("tokenizer.ggml.tokens", pieces);

    uint64_t seed = 1;
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        // An omitted tensor does not use up a seed, so those after it get other values than in the
        // full model. That matters only to a test that compares outputs between the two.
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        // Only the shape changes; the name, type and scale stay, so a refusal can come from
        // nothing but the dimensions.
        if (name == reshaped) {
            ne = reshaped_ne;
        }
        w.add_random_tensor(name, type, ne, seed++, scale);
    };
    // Only the matrices follow matrix_type. Norms, biases and convolution kernels stay 32-bit
    // floats, so a quantised type needs block-sized rows in the matrices alone.
    const ggml_type m = matrix_type, v = GGML_TYPE_F32;
    // The encoder's attention width is heads times head width and need not equal enc_d, which is
    // why the out matrix maps it back.
    const int64_t inner = int64_t{enc_heads} * enc_head_dim;
    add("enc.embedder.comp.log_k", v, {1}, 0.3f);
    add("enc.embedder.linear.weight", m, {frame_len, enc_d}, 0.2f);
    add("enc.embedder.conv1.weight", v, {5, enc_d, 2 * enc_d}, 0.2f);
    add("enc.embedder.conv1.bias", v, {2 * enc_d}, 0.1f);
    add("enc.embedder.conv2.weight", v, {5, 2 * enc_d, enc_d}, 0.2f);
    add("enc.embedder.conv2.bias", v, {enc_d}, 0.1f);
    add("enc.final_norm.weight", v, {enc_d}, 1.0f);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        add(p + "norm_attn.weight", v, {enc_d}, 1.0f);
        for (const char * r : {"q", "k", "v"}) {
            add(p + "attn." + r + ".weight", m, {enc_d, inner}, 0.3f);
        }
        add(p + "attn.out.weight", m, {inner, enc_d}, 0.3f);
        add(p + "norm_ffn.weight", v, {enc_d}, 1.0f);
        add(p + "ffn.fc1.weight", m, {enc_d, enc_ffn}, 0.3f);
        add(p + "ffn.fc1.bias", v, {enc_ffn}, 0.1f);
        add(p + "ffn.fc2.weight", m, {enc_ffn, enc_d}, 0.3f);
        add(p + "ffn.fc2.bias", v, {enc_d}, 0.1f);
    }
    // One row for each position, so this table limits how many encoder frames can be given a
    // position.
    add("adapter.pos_emb.weight", m, {enc_d, max_positions}, 0.5f);
    if (adapter_proj) {
        add("adapter.proj.weight", m, {enc_d, d}, 0.3f);
    }
    add("dec.token_embd.weight", m, {d, vocab}, 1.0f);
    add("dec.final_norm.weight", v, {d}, 1.0f);
    add("dec.lm_head.weight", m, {d, vocab}, 0.5f);
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) {
            add(p + n + ".weight", v, {d}, 1.0f);
        }
        for (const char * a : {"self_attn", "cross_attn"}) {
            for (const char * r : {"q", "k", "v", "out"}) {
                add(p + a + "." + r + ".weight", m, {d, d}, 0.3f);
            }
        }
        // The first layer gives twice the width the second one takes, as the decoder's
        // feed-forward is gated: one half of the output scales the other.
        add(p + "ffn.fc1.weight", m, {d, 2 * dec_ffn}, 0.3f);
        add(p + "ffn.fc1.bias", v, {2 * dec_ffn}, 0.1f);
        add(p + "ffn.fc2.weight", m, {dec_ffn, d}, 0.3f);
        add(p + "ffn.fc2.bias", v, {d}, 0.1f);
    }
    // Runs last, so an edit can replace or remove anything set above.
    if (edit) {
        edit(w);
    }
    const auto written = w.write(path);
    if (!written) {
        why = written.error();
    }
    return written.has_value();
}

} // namespace moonshine_streaming_test
