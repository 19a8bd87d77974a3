/*
 * Writes a complete but tiny model file with repeatable made-up weights, so that loader and run
 * tests need no real model. SmallModel::write first stores the vocabulary and the geometry keys,
 * then the tensors, whose shapes come from the same fields, so keys and tensors agree unless a
 * test makes them differ. Most tensors pass through Writer, which applies the per-name overrides
 * and advances one shared seed. The edit hook runs last, just before the file is written, and can
 * therefore change anything already added.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>
#include <cstdint>

namespace medasr_test {
namespace {

// Adds tensors to the file while applying the spec's overrides. It only refers to the spec and the
// GGUF writer, so both must outlive it. The seed changes from tensor to tensor, giving each its
// own values, yet starts at 11 every time, so equal specs give equal files.
struct Writer {
    const SmallModel & m;
    test_support::GgufWriter & w;
    uint64_t seed = 11;

    // Overrides apply in a fixed order: an omitted name writes nothing, then the storage type may
    // be replaced, then given values win over random ones. scale matters only for random values.
    void add(const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale = 0.2f) {
        if (std::find(m.omit.begin(), m.omit.end(), name) != m.omit.end()) {
            return;
        }
        if (const auto t = m.types.find(name); t != m.types.end()) {
            type = t->second;
        }
        if (const auto v = m.values.find(name); v != m.values.end()) {
            w.add_tensor(name, type, ne, v->second);
            return;
        }
        // The seed advances only on this path, so omitting a matrix or giving its values shifts
        // the random numbers of the tensors after it.
        w.add_random_tensor(name, type, ne, seed++, scale);
    }
    void vec(const std::string & name, int64_t n, float offset, float scale) {
        std::vector<float> v(static_cast<size_t>(n));
        for (size_t i = 0; i < v.size(); ++i) {
            // The remainder is 0 to 16, so values start at offset and stay below offset + scale.
            // For the window (0.5, 0.5, seed 11) the first two remainders are 11 and 14, giving
            // about 0.824 and 0.912.
            v[i] = offset + scale * static_cast<float>((i * 37 + seed) % 17) / 17.0f;
        }
        // Advanced whether or not the tensor is overridden, so changing one vector leaves the
        // later tensors as they were.
        ++seed;
        if (m.values.count(name) == 0 && std::find(m.omit.begin(), m.omit.end(), name) == m.omit.end()) {
            w.add_tensor(name, GGML_TYPE_F32, {n}, v);
        } else {
            add(name, GGML_TYPE_F32, {n});
        }
    }
};

} // namespace

// Returns false and puts the writer's message in why when the file cannot be written; on success
// why is left untouched.
bool SmallModel::write(const std::string & path, std::string & why) const {
    test_support::GgufWriter w;
    w.set_str("general.architecture", "medasr");
    if (!variant.empty()) {
        w.set_str("stt.variant", variant);
    }
    std::vector<std::string> pieces = {"<epsilon>", "<s>", "</s>", "\u2581"};
    // Continues after the four fixed pieces. Every third id starts a word, so 4 and 5 become p4
    // and p5 and 6 becomes a marked w6.
    for (int i = static_cast<int>(pieces.size()); i < vocab; ++i) {
        std::string piece = i % 3 == 0 ? std::string("\u2581w") : std::string("p");
        piece.append(std::to_string(i));
        pieces.push_back(piece);
    }
    w.set_str("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", pieces);

    const std::string e = "stt.medasr.encoder.";
    w.set_u32(e + "n_layers", static_cast<uint32_t>(layers));
    w.set_u32(e + "hidden", static_cast<uint32_t>(hidden));
    w.set_u32(e + "n_heads", static_cast<uint32_t>(heads));
    w.set_u32(e + "n_kv_heads", static_cast<uint32_t>(heads));
    // Guards the division so that a spec with zero heads can still be written. The defaults give
    // 32 / 4 = 8.
    w.set_u32(e + "head_dim", static_cast<uint32_t>(heads > 0 ? hidden / heads : 0));
    w.set_u32(e + "intermediate", static_cast<uint32_t>(intermediate));
    w.set_str(e + "hidden_act", "silu");
    w.set_u32(e + "conv_kernel", static_cast<uint32_t>(conv_kernel));
    // Keys written from constants, like these, have no field in SmallModel; a test changes them
    // through edit.
    w.set_f32(e + "conv_residual_w0", 2.0f);
    w.set_f32(e + "conv_residual_w1", 1.0f);
    w.set_f32(e + "ff_residual_w0", 1.5f);
    w.set_f32(e + "ff_residual_w1", 0.5f);
    w.set_f32(e + "layer_norm_eps", 1e-6f);
    w.set_u32(e + "max_pos_emb", static_cast<uint32_t>(max_pos_emb));
    w.set_f32(e + "batch_norm_momentum", 0.01f);
    w.set_f32(e + "rope_theta", 10000.0f);
    w.set_str(e + "rope_type", "default");
    w.set_u32(e + "num_mel_bins", static_cast<uint32_t>(mels));
    w.set_u32(e + "sub_kernel", static_cast<uint32_t>(sub_kernel));
    w.set_u32(e + "sub_stride", 2);
    w.set_u32(e + "sub_channels", static_cast<uint32_t>(sub_channels));
    // Must agree with the two convolutions, conv_0 and conv_1, written below.
    w.set_u32(e + "sub_n_layers", 2);
    w.set_u32("stt.medasr.ctc.vocab_size", static_cast<uint32_t>(vocab));
    w.set_u32("stt.medasr.ctc.blank_id", static_cast<uint32_t>(blank));
    const std::string f = "stt.frontend.";
    w.set_str(f + "type", "log_mel");
    w.set_u32(f + "sample_rate", 16000);
    w.set_u32(f + "num_mels", static_cast<uint32_t>(mels));
    w.set_u32(f + "n_fft", static_cast<uint32_t>(n_fft));
    w.set_u32(f + "win_length", static_cast<uint32_t>(win_length));
    w.set_u32(f + "hop_length", static_cast<uint32_t>(hop));
    w.set_str(f + "window", "hann_symmetric");
    w.set_str(f + "normalize", "none");
    w.set_str(f + "pad_mode", "none");
    w.set_str(f + "mel_norm", "none");
    w.set_f32(f + "log_clamp_min", 1e-5f);
    w.set_f32(f + "mel_lower_hz", 125.0f);
    w.set_f32(f + "mel_upper_hz", 7500.0f);

    Writer t{*this, w};
    const int64_t d = hidden;
    const int64_t bins = n_fft / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(mels * bins), 0.0f);
    for (int64_t b = 0; b < bins; ++b) {
        // Gives every frequency bin weight 1 in exactly one mel band. With 16 bands and 257 bins,
        // bin 100 falls in band 1600 / 257 = 6, at index 1606, and the last bin, 256, in band 15,
        // so the index stays in range.
        bank[static_cast<size_t>(b * mels + (b * mels) / bins)] = 1.0f;
    }
    if (values.count("frontend.mel_filterbank") == 0) {
        w.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {mels, bins}, bank);
    } else {
        t.add("frontend.mel_filterbank", GGML_TYPE_F32, {mels, bins});
    }
    t.vec("frontend.window", win_length, 0.5f, 0.5f);
    const ggml_type mt = matrix_type;
    t.add("enc.subsampling.dense_0.weight", mt, {mels, d});
    t.vec("enc.subsampling.dense_0.bias", d, -0.1f, 0.2f);
    // Shapes are in ggml order, fastest dimension first: kernel, input channels, output channels.
    t.add("enc.subsampling.conv_0.weight", GGML_TYPE_F32, {sub_kernel, d, d});
    t.vec("enc.subsampling.conv_0.bias", d, -0.1f, 0.2f);
    // Narrows from hidden to sub_channels; dense_1 below widens back to hidden.
    t.add("enc.subsampling.conv_1.weight", GGML_TYPE_F32, {sub_kernel, d, sub_channels});
    t.vec("enc.subsampling.conv_1.bias", sub_channels, -0.1f, 0.2f);
    t.add("enc.subsampling.dense_1.weight", mt, {sub_channels, d});
    t.vec("enc.subsampling.dense_1.bias", d, -0.1f, 0.2f);
    for (int i = 0; i < layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        t.vec(p + "norm_ff1.weight", d, 0.8f, 0.4f);
        t.add(p + "ff1_up.weight", mt, {d, intermediate});
        t.add(p + "ff1_down.weight", mt, {intermediate, d});
        t.vec(p + "norm_attn.weight", d, 0.8f, 0.4f);
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_o"}) {
            t.add(p + n + ".weight", mt, {d, d});
        }
        t.vec(p + "norm_conv.weight", d, 0.8f, 0.4f);
        // Produces twice the hidden width, although the depthwise convolution that follows has
        // only d channels.
        t.add(p + "conv_pointwise1.weight", GGML_TYPE_F32, {1, d, 2 * d});
        t.add(p + "conv_depthwise.weight", GGML_TYPE_F32, {conv_kernel, 1, d});
        t.add(p + "conv_pointwise2.weight", GGML_TYPE_F32, {1, d, d});
        t.vec(p + "conv_bn.weight", d, 0.8f, 0.4f);
        t.vec(p + "conv_bn.bias", d, -0.1f, 0.2f);
        t.vec(p + "conv_bn.running_mean", d, -0.1f, 0.2f);
        // Stays between 0.5 and 1.5, because fuse_batch_norm takes the square root of the
        // variance.
        t.vec(p + "conv_bn.running_var", d, 0.5f, 1.0f);
        t.vec(p + "norm_ff2.weight", d, 0.8f, 0.4f);
        t.add(p + "ff2_up.weight", mt, {d, intermediate});
        t.add(p + "ff2_down.weight", mt, {intermediate, d});
        t.vec(p + "norm_post.weight", d, 0.8f, 0.4f);
    }
    t.vec("enc.out_norm.weight", d, 0.8f, 0.4f);
    t.add("ctc.proj.weight", GGML_TYPE_F32, {1, d, vocab});
    t.vec("ctc.proj.bias", vocab, -0.1f, 0.2f);
    if (edit) {
        edit(w);
    }
    const auto written = w.write(path);
    if (!written) {
        why = written.error();
        return false;
    }
    return true;
}

} // namespace medasr_test
