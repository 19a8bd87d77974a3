/*
 * Builds a tiny model file from the struct's fields and works out how much audio gives a wanted
 * number of encoder frames. write sets the metadata keys first, then adds the tensors through two
 * local helpers that apply `omit` and `reshaped`, lets `edit` change the writer and only then
 * saves. Fields are not checked against each other, so a mismatch goes into the file as it stands.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>

namespace moonshine_test {

// Undoes the three unpadded convolutions from last to first: n outputs need (n - 1) * stride +
// kernel inputs, the smallest number that will do. With the default sizes one frame goes 1, 3, 7,
// 29 and two frames go 2, 5, 11, 45, so each further frame costs 16 samples, the product of the
// strides.
int samples_for_frames(const SmallModel & m, int frames) {
    int64_t n = frames;
    for (int i = 2; i >= 0; --i) {
        n = (n - 1) * m.strides[static_cast<size_t>(i)] + m.kernels[static_cast<size_t>(i)];
    }
    return static_cast<int>(n);
}

bool SmallModel::write(const std::string & path, std::string & why) const {
    test_support::GgufWriter w;
    w.set_str("general.architecture", "moonshine");
    w.set_u32("stt.moonshine.encoder.n_layers", static_cast<uint32_t>(enc_layers));
    w.set_u32("stt.moonshine.encoder.d_model", static_cast<uint32_t>(d));
    w.set_u32("stt.moonshine.encoder.n_heads", static_cast<uint32_t>(heads));
    w.set_u32("stt.moonshine.encoder.ffn_dim", static_cast<uint32_t>(enc_ffn));
    w.set_str("stt.moonshine.encoder.activation", "gelu");
    w.set_u32("stt.moonshine.decoder.n_layers", static_cast<uint32_t>(dec_layers));
    w.set_u32("stt.moonshine.decoder.d_model", static_cast<uint32_t>(d));
    w.set_u32("stt.moonshine.decoder.n_heads", static_cast<uint32_t>(heads));
    w.set_u32("stt.moonshine.decoder.ffn_dim", static_cast<uint32_t>(dec_ffn));
    w.set_str("stt.moonshine.decoder.activation", "silu");
    w.set_u32("stt.moonshine.decoder.vocab_size", static_cast<uint32_t>(vocab));
    w.set_u32("stt.moonshine.decoder.max_position_embeddings", static_cast<uint32_t>(max_positions));
    // Ids 1 and 2 match the pieces "<s>" and "</s>" below. Changing eos moves the end and padding
    // ids but leaves the pieces where they are.
    w.set_u32("stt.moonshine.bos_token_id", 1);
    w.set_u32("stt.moonshine.eos_token_id", static_cast<uint32_t>(eos));
    w.set_u32("stt.moonshine.pad_token_id", static_cast<uint32_t>(eos));
    w.set_u32("stt.moonshine.decoder_start_token_id", 1);
    w.set_f32("stt.moonshine.partial_rotary_factor", 0.5f);
    w.set_array("stt.moonshine.conv_stem.channels", GGUF_TYPE_UINT32, channels.data(), channels.size());
    w.set_array("stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32, kernels.data(), kernels.size());
    w.set_array("stt.moonshine.conv_stem.strides", GGUF_TYPE_UINT32, strides.data(), strides.size());
    w.set_str("stt.frontend.type", "raw");
    w.set_u32("stt.frontend.sample_rate", 16000);
    std::vector<std::string> pieces;
    // One piece for each id, so the list is as long as vocab; from id 3 up each piece ends in its
    // own number, which keeps them distinct.
    for (int i = 0; i < vocab; ++i) {
        pieces.push_back(i == 0   ? "<unk>"
                         : i == 1 ? "<s>"
                         : i == 2 ? "</s>"
                                  : "\xe2\x96\x81w" + std::to_string(i));
    }
    w.set_str("tokenizer.ggml.model", "bpe");
    w.set_strings("tokenizer.ggml.tokens", pieces);

    uint64_t seed = 1;
    // The seed advances only when a tensor is written, so omitting one gives the random tensors
    // after it other seeds, while reshaping one leaves their seeds alone.
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        if (name == reshaped) {
            ne = reshaped_ne;
        }
        w.add_random_tensor(name, type, ne, seed++, scale);
    };
    // Fills a tensor with any constant, not just 1, and takes no seed.
    const auto ones = [&](const std::string & name, int64_t n, float value) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        std::vector<int64_t> ne = {n};
        if (name == reshaped) {
            ne = reshaped_ne;
        }
        // Counted from the shape really written, so the data still fits after a reshape: {3, 4}
        // gets 12 values.
        int64_t count = 1;
        for (const int64_t x : ne) {
            count *= x;
        }
        w.add_tensor(name, GGML_TYPE_F32, ne, std::vector<float>(static_cast<size_t>(count), value));
    };
    const int64_t c0 = channels[0], c1 = channels[1], c2 = channels[2];
    // matrix_type reaches only the attention, feed-forward and embedding matrices; kernels, biases
    // and norms stay F32. ggml's block-quantised types need row lengths that are multiples of
    // their block, so d, enc_ffn and dec_ffn must suit the type chosen.
    const ggml_type conv = GGML_TYPE_F32, m = matrix_type, v = GGML_TYPE_F32;
    // ggml lists the fastest-varying dimension first, so this is kernel width, input channels,
    // output channels. The raw audio is the single input channel.
    add("enc.conv.0.weight", conv, {kernels[0], 1, c0}, 0.3f);
    add("enc.conv.1.weight", conv, {kernels[1], c0, c1}, 0.2f);
    add("enc.conv.1.bias", v, {c1}, 0.1f);
    add("enc.conv.2.weight", conv, {kernels[2], c1, c2}, 0.2f);
    add("enc.conv.2.bias", v, {c2}, 0.1f);
    // Sized by d while the last convolution gives c2 channels, so a consistent model keeps
    // channels[2] equal to d, as the defaults do with 16.
    ones("enc.conv.norm.weight", d, 1.0f);
    ones("enc.conv.norm.bias", d, 0.0f);
    ones("enc.final_norm.weight", d, 1.0f);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        ones(p + "norm_attn.weight", d, 1.0f);
        for (const char * r : {"q", "k", "v", "out"}) {
            add(p + "attn." + r + ".weight", m, {d, d}, 0.3f);
        }
        ones(p + "norm_ffn.weight", d, 1.0f);
        add(p + "ffn.fc1.weight", m, {d, enc_ffn}, 0.3f);
        add(p + "ffn.fc1.bias", v, {enc_ffn}, 0.1f);
        add(p + "ffn.fc2.weight", m, {enc_ffn, d}, 0.3f);
        add(p + "ffn.fc2.bias", v, {d}, 0.1f);
    }
    add("dec.token_embd.weight", m, {d, vocab}, 1.0f);
    ones("dec.final_norm.weight", d, final_norm);
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) {
            ones(p + n + ".weight", d, 1.0f);
        }
        for (const char * a : {"self_attn", "cross_attn"}) {
            for (const char * r : {"q", "k", "v", "out"}) {
                add(p + a + "." + r + ".weight", m, {d, d}, 0.3f);
            }
        }
        // fc1 produces two values for each one that fc2 takes, 32 against 16 by default, as a
        // gated feed-forward needs. The encoder's pair shares one width instead.
        add(p + "ffn.fc1.weight", m, {d, 2 * dec_ffn}, 0.3f);
        add(p + "ffn.fc1.bias", v, {2 * dec_ffn}, 0.1f);
        add(p + "ffn.fc2.weight", m, {dec_ffn, d}, 0.3f);
        add(p + "ffn.fc2.bias", v, {d}, 0.1f);
    }
    // Runs last so that its changes win over what was set above; calling an empty std::function
    // would throw, hence the test.
    if (edit) {
        edit(w);
    }
    const auto written = w.write(path);
    if (!written) {
        // `why` is touched only on failure, so a caller should go by the returned bool.
        why = written.error();
    }
    return written.has_value();
}

} // namespace moonshine_test
