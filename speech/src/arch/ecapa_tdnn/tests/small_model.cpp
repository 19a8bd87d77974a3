/*
 * Writes a complete small model file: first the metadata keys, then the tensors in a fixed order,
 * all collected in one GgufWriter and put on disk at the end. Small lambdas wrap the writer; those
 * for keys honour omit_keys, and those for random tensors share one running seed, so the same
 * fields give the same weights. Tensor shapes follow from the struct's fields, while the edit hook
 * runs last and can replace anything before the file is written.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <span>

namespace ecapa_test {

bool SmallModel::write(const std::string & path, std::string & why) const {
    test_support::GgufWriter w;
    // Only keys asked about here can be left out; general.architecture and the tensors are written
    // regardless of omit_keys.
    const auto skip = [&](const std::string & key) {
        return std::find(omit_keys.begin(), omit_keys.end(), key) != omit_keys.end();
    };
    const auto u32 = [&](const std::string & key, int value) {
        if (!skip(key)) {
            w.set_u32(key, static_cast<uint32_t>(value));
        }
    };
    const auto f32 = [&](const std::string & key, float value) {
        if (!skip(key)) {
            w.set_f32(key, value);
        }
    };
    const auto str = [&](const std::string & key, const char * value) {
        if (!skip(key)) {
            w.set_str(key, value);
        }
    };
    // Reads exactly five values, one per entry of channels, kernels and dilations.
    const auto arr = [&](const std::string & key, const int * values) {
        if (!skip(key)) {
            const std::vector<int32_t> v(values, values + 5);
            w.set_array(key, std::span<const int32_t>(v));
        }
    };
    w.set_str("general.architecture", "ecapa_tdnn");
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.hop_length", 160);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.num_mels", n_mels);
    str("stt.frontend.window", "hamming_periodic");
    str("stt.frontend.pad_mode", "constant");
    f32("stt.frontend.log_clamp_min", 1e-10f);
    f32("stt.frontend.top_db", 80.0f);
    str("stt.frontend.normalize", "sentence_mean");
    arr("stt.ecapa_tdnn.channels", channels);
    arr("stt.ecapa_tdnn.kernel_sizes", kernels);
    arr("stt.ecapa_tdnn.dilations", dilations);
    u32("stt.ecapa_tdnn.res2net_scale", 8);
    u32("stt.ecapa_tdnn.se_channels", se);
    u32("stt.ecapa_tdnn.attention_channels", attention);
    f32("stt.ecapa_tdnn.asp_eps", 1e-12f);
    u32("stt.ecapa_tdnn.embedding_dim", embedding);
    u32("stt.ecapa_tdnn.classifier_hidden", hidden);
    f32("stt.ecapa_tdnn.classifier_leaky_slope", 0.01f);
    if (!skip("stt.langid.labels.codes")) {
        w.set_strings("stt.langid.labels.codes", codes);
    }
    if (!skip("stt.langid.labels.names")) {
        w.set_strings("stt.langid.labels.names", names);
    }
    if (!aliases.empty() && !skip("stt.langid.labels.aliases")) {
        w.set_strings("stt.langid.labels.aliases", aliases);
    }

    const int64_t C = channels[0];
    const int64_t W = C / 8;
    // A positive out_labels gives cls.out a row count that may differ from the number of codes.
    const int64_t L = out_labels > 0 ? out_labels : static_cast<int64_t>(codes.size());
    // Incremented before each use, so the first random tensor gets 53. Adding or moving a tensor
    // shifts the seed of every later one and changes its weights.
    uint64_t seed = 52;
    const auto bias = [&](const std::string & name, int64_t n) {
        w.add_random_tensor(name, GGML_TYPE_F32, {n}, ++seed, 0.2f);
    };
    // The scale reuses the random shift values plus one, so it stays near 1 and the norm neither
    // cancels nor flips a channel.
    const auto norm = [&](const std::string & prefix, int64_t n) {
        std::vector<float> scale = w.add_random_tensor(prefix + ".bn.shift", GGML_TYPE_F32, {n}, ++seed, 0.2f);
        for (float & s : scale) {
            s = 1.0f + s; // 0.8 .. 1.2
        }
        w.add_tensor(prefix + ".bn.scale", GGML_TYPE_F32, {n}, scale);
    };
    // Dividing by the square root of the inputs keeps the sums of similar size at any width: 32
    // inputs give a range of about 0.27.
    const auto matrix = [&](const std::string & name, int64_t in, int64_t out, ggml_type type) {
        w.add_random_tensor(name, type, {in, out}, ++seed, 1.5f / std::sqrt(static_cast<float>(in)));
    };
    // 201 bins are n_fft / 2 + 1 for the n_fft of 400 written above.
    std::vector<float> filterbank(static_cast<size_t>(201 * n_mels), 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        for (int f = 0; f < 201; ++f) {
            // Each filter is a triangle with peak 1 that reaches zero 8 bins away. With 24 mels,
            // filter 0 is centred on bin 4 and filter 23 on 4 + 4370 / 24 = 186.
            const int centre = 4 + m * 190 / std::max(1, n_mels);
            const int distance = std::abs(f - centre);
            filterbank[static_cast<size_t>(m * 201 + f)] = distance < 8 ? 1.0f - distance / 8.0f : 0.0f;
        }
    }
    w.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {201, n_mels}, filterbank);
    // Here the inputs of one output are mels times taps: 24 * 5 = 120, a range of about 0.14.
    w.add_random_tensor("blk.0.conv.weight", block0_type, {n_mels, C, kernels[0]}, ++seed,
                        1.5f / std::sqrt(static_cast<float>(n_mels * kernels[0])));
    bias("blk.0.conv.bias", C);
    norm("blk.0", C);
    for (int n = 1; n <= 3; ++n) {
        const std::string b = "blk." + std::to_string(n);
        matrix(b + ".tdnn1.weight", C, C, matrix_type);
        bias(b + ".tdnn1.bias", C);
        norm(b + ".tdnn1", C);
        // Seven branches for a scale of 8, each W = C / 8 wide, 4 channels by default.
        for (int j = 0; j < 7; ++j) {
            const std::string r = b + ".res2." + std::to_string(j);
            w.add_random_tensor(r + ".conv.weight", conv_type, {W, W, kernels[n]}, ++seed,
                                1.5f / std::sqrt(static_cast<float>(W * kernels[n])));
            bias(r + ".conv.bias", W);
            norm(r, W);
        }
        matrix(b + ".tdnn2.weight", C, C, matrix_type);
        bias(b + ".tdnn2.bias", C);
        norm(b + ".tdnn2", C);
        matrix(b + ".se.c1.weight", C, se, matrix_type);
        bias(b + ".se.c1.bias", se);
        // Stays F32 whatever matrix_type is: a row of se = 8 values cannot fill a Q8_0 block of
        // 32. The same holds for the rows of 16 and 24 values in asp.attn and cls below.
        matrix(b + ".se.c2.weight", se, C, GGML_TYPE_F32);
        bias(b + ".se.c2.bias", C);
    }
    for (const char * k : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) {
        matrix(k, C, 3 * C, matrix_type);
    }
    bias("mfa.bias", 3 * C);
    norm("mfa", 3 * C);
    for (const char * k : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"}) {
        matrix(k, 3 * C, attention, matrix_type);
    }
    bias("asp.tdnn.bias", attention);
    norm("asp.tdnn", attention);
    matrix("asp.attn.weight", attention, 3 * C, GGML_TYPE_F32);
    bias("asp.attn.bias", 3 * C);
    matrix("fc.weight", 6 * C, embedding, matrix_type);
    bias("fc.bias", embedding);
    matrix("cls.l1.weight", embedding, hidden, GGML_TYPE_F32);
    bias("cls.l1.bias", hidden);
    matrix("cls.out.weight", hidden, L, GGML_TYPE_F32);
    std::vector<float> out_bias(static_cast<size_t>(L), 0.0f);
    for (int64_t i = 0; i < L; ++i) {
        // Five labels get 0, 0.05, 0.1, 0 and 0.05, before any favour is added.
        out_bias[static_cast<size_t>(i)] = 0.05f * static_cast<float>(i % 3);
    }
    // An index outside the labels, such as the default -1, leaves the biases as they are.
    if (favoured_label >= 0 && favoured_label < L) {
        out_bias[static_cast<size_t>(favoured_label)] += favour;
    }
    w.add_tensor("cls.out.bias", GGML_TYPE_F32, {L}, out_bias);
    if (edit) {
        edit(w);
    }
    auto written = w.write(path);
    if (!written) {
        why = written.error();
        return false;
    }
    return true;
}

} // namespace ecapa_test
