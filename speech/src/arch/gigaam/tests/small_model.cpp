/*
 * Builds a complete GigaAM GGUF file from the fields of SmallModel, so a test can change a size or
 * a single tensor and see how the loader reacts. Metadata keys are set first, then the front end,
 * subsampling, encoder block and head tensors, then the edit hook runs, and last the file is
 * written. A local helper applies the by-name overrides (omit, types, values) as tensors are
 * added. Generated contents depend on a running seed, so the order of the add calls is part of the
 * result: moving a call changes the numbers in the tensors after it.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace gigaam_test {
namespace {

// Adds tensors to w under the overrides in m. Both are held by reference, so a Writer must not
// outlive the write() call that makes it.
struct Writer {
    const SmallModel & m;
    test_support::GgufWriter & w;
    // Goes up by one for each generated tensor and stays put for omitted ones and for those with
    // given values. By default the first convolution weight uses 5, its bias 6 and the next weight
    // 7; omitting that first weight moves the later tensors down by one.
    uint64_t seed = 5;

    bool skipped(const std::string & name) const {
        return std::find(m.omit.begin(), m.omit.end(), name) != m.omit.end();
    }
    // The overrides apply in a fixed order: omit wins over the rest, then types replaces the type,
    // then values replaces the random data. The shape is the caller's in each case, so a wrong
    // shape has to come from the geometry fields or from edit.
    void add(const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale = 0.3f) {
        if (skipped(name)) {
            return;
        }
        if (const auto t = m.types.find(name); t != m.types.end()) {
            type = t->second;
        }
        if (const auto v = m.values.find(name); v != m.values.end()) {
            w.add_tensor(name, type, ne, v->second);
            return;
        }
        w.add_random_tensor(name, type, ne, seed++, scale);
    }
    // A norm weight near one (offset 0.8) or a small bias (offset -0.1).
    void vec(const std::string & name, int64_t n, float offset) {
        if (skipped(name)) {
            return;
        }
        // Given values go through add, which looks them up again and also honours types. The
        // generated path below writes F32.
        if (m.values.count(name) != 0) {
            add(name, GGML_TYPE_F32, {n});
            return;
        }
        std::vector<float> v(static_cast<size_t>(n));
        for (size_t i = 0; i < v.size(); ++i) {
            // The remainder runs from 0 to 16, so values lie between offset and offset + 0.188: a
            // norm weight stays within 0.8 to 0.988, a bias within -0.1 to 0.088. For seed 6 and
            // offset -0.1, element 0 is -0.1 + 0.2 * 6 / 17 = -0.029.
            v[i] = offset + 0.2f * static_cast<float>((i * 37 + seed) % 17) / 17.0f;
        }
        ++seed;
        w.add_tensor(name, GGML_TYPE_F32, {n}, v);
    }
};

} // namespace

// The position in the list is the token id, from 0 for the space to 11 for "k". A change in length
// needs a matching change of classes in SmallModel.
std::vector<std::string> pieces() {
    return {" ", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
}

// Returns false, with the writer's message in why, only when writing the file fails; why is left
// alone on success. The geometry is not checked, so contradictory fields go into the file as
// given.
bool SmallModel::write(const std::string & path, std::string & why) const {
    test_support::GgufWriter w;
    w.set_str("general.architecture", "gigaam");
    // An empty variant leaves the key out instead of storing an empty string.
    if (!variant.empty()) {
        w.set_str("stt.variant", variant);
    }
    w.set_str("tokenizer.ggml.model", "char");
    w.set_strings("tokenizer.ggml.tokens", pieces());

    w.set_str("stt.gigaam.head_kind", head_kind);
    const std::string e = "stt.gigaam.encoder.";
    w.set_u32(e + "n_layers", static_cast<uint32_t>(layers));
    w.set_u32(e + "d_model", static_cast<uint32_t>(d_model));
    w.set_u32(e + "n_heads", static_cast<uint32_t>(heads));
    w.set_u32(e + "d_ff", static_cast<uint32_t>(d_ff));
    w.set_u32(e + "conv_kernel", static_cast<uint32_t>(conv_kernel));
    // This and the other literal settings have no field in SmallModel; a test changes them through
    // edit.
    w.set_u32(e + "subsampling_factor", 4);
    w.set_u32(e + "subs_kernel_size", static_cast<uint32_t>(subs_kernel));
    w.set_u32(e + "pos_emb_max_len", 5000);
    w.set_u32(e + "feat_in", static_cast<uint32_t>(feat_in));
    w.set_str(e + "self_attention_model", "rotary");
    w.set_str(e + "conv_norm_type", "layer_norm");
    // Any head kind other than "ctc" gets the predictor and joint keys and tensors, so a file with
    // an unknown kind is still complete in all other respects.
    const bool ctc = head_kind == "ctc";
    if (ctc) {
        w.set_u32("stt.gigaam.head.feat_in", static_cast<uint32_t>(d_model));
        w.set_u32("stt.gigaam.head.num_classes", static_cast<uint32_t>(classes));
    } else {
        w.set_u32("stt.gigaam.predictor.hidden", static_cast<uint32_t>(pred_hidden));
        w.set_u32("stt.gigaam.predictor.n_layers", static_cast<uint32_t>(pred_layers));
        // The predictor vocabulary and the joint class count share one field here, though the
        // loader reads them as two sizes. Making them disagree takes edit.
        w.set_u32("stt.gigaam.predictor.vocab", static_cast<uint32_t>(classes));
        w.set_u32("stt.gigaam.joint.hidden", static_cast<uint32_t>(joint_hidden));
        w.set_u32("stt.gigaam.joint.num_classes", static_cast<uint32_t>(classes));
        w.set_str("stt.gigaam.joint.activation", "relu");
    }
    const std::string f = "stt.frontend.";
    w.set_str(f + "type", "log_mel");
    w.set_u32(f + "num_mels", static_cast<uint32_t>(mels));
    w.set_u32(f + "sample_rate", 16000);
    w.set_u32(f + "n_fft", static_cast<uint32_t>(n_fft));
    w.set_u32(f + "win_length", static_cast<uint32_t>(win_length));
    w.set_u32(f + "hop_length", static_cast<uint32_t>(hop));
    w.set_str(f + "window", "hann");
    w.set_str(f + "normalize", "none");
    w.set_f32(f + "dither", 0.0f);
    w.set_f32(f + "pre_emphasis", 0.0f);
    w.set_f32(f + "f_min", 0.0f);
    w.set_f32(f + "f_max", 8000.0f);
    w.set_str(f + "mel_norm", "none");
    w.set_f32(f + "log_clamp_min", 1e-9f);
    w.set_f32(f + "log_clamp_max", 1e9f);

    Writer t{*this, w};
    const int64_t d = d_model;
    const int64_t bins = n_fft / 2 + 1;
    // The default filterbank is computed, not random. With an override by name, add takes over and
    // either drops the tensor or writes the given values.
    if (values.count("frontend.mel_filterbank") == 0 && !t.skipped("frontend.mel_filterbank")) {
        std::vector<float> bank(static_cast<size_t>(mels * bins), 0.0f);
        for (int64_t b = 0; b < bins; ++b) {
            // Each frequency bin feeds exactly one mel band with weight one, and the bands share
            // the bins nearly evenly. With 16 mels and 33 bins, bins 0 to 2 go to band 0, bin 3 to
            // band 1 (48 / 33), and bin 32 to band 15, at index 15 * 33 + 32 = 527, the last of
            // 528.
            bank[static_cast<size_t>(((b * mels) / bins) * bins + b)] = 1.0f;
        }
        w.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {bins, mels}, bank);
    } else {
        t.add("frontend.mel_filterbank", GGML_TYPE_F32, {bins, mels});
    }
    if (values.count("frontend.window") == 0 && !t.skipped("frontend.window")) {
        std::vector<float> window(static_cast<size_t>(win_length));
        for (size_t i = 0; i < window.size(); ++i) {
            // A periodic Hann window: the divisor is win_length, not win_length - 1. For 48
            // samples it is 0 at index 0, peaks at 1 at index 24 and ends at about 0.004, not at
            // zero.
            window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                                 static_cast<double>(win_length)));
        }
        w.add_tensor("frontend.window", GGML_TYPE_F32, {win_length}, window);
    } else {
        t.add("frontend.window", GGML_TYPE_F32, {win_length});
    }
    const ggml_type mt = matrix_type;
    // Shapes are in ggml order, fastest dimension first: kernel, input channels, output channels.
    // The input uses feat_in, not mels, so the two can be set apart.
    t.add("enc.pre_encode.conv.0.weight", GGML_TYPE_F32, {subs_kernel, feat_in, d}, 0.1f);
    t.vec("enc.pre_encode.conv.0.bias", d, -0.1f);
    t.add("enc.pre_encode.conv.2.weight", GGML_TYPE_F32, {subs_kernel, d, d}, 0.1f);
    t.vec("enc.pre_encode.conv.2.bias", d, -0.1f);
    for (int i = 0; i < layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * ff : {"ff1", "ff2"}) {
            const std::string norm = std::string(p) + "norm_" + ff;
            t.vec(norm + ".weight", d, 0.8f);
            t.vec(norm + ".bias", d, -0.1f);
            t.add(p + ff + ".linear1.weight", mt, {d, d_ff});
            t.vec(p + ff + ".linear1.bias", d_ff, -0.1f);
            t.add(p + ff + ".linear2.weight", mt, {d_ff, d});
            t.vec(p + ff + ".linear2.bias", d, -0.1f);
            // The convolution and attention tensors are added within the ff1 pass, which gives the
            // order ff1, convolution, attention, ff2. That makes 34 tensors per block with the
            // final norm, the number the loader counts on.
            if (std::string(ff) == "ff1") {
                t.vec(p + "norm_conv.weight", d, 0.8f);
                t.vec(p + "norm_conv.bias", d, -0.1f);
                t.add(p + "conv.pointwise1.weight", GGML_TYPE_F32, {1, d, 2 * d});
                t.vec(p + "conv.pointwise1.bias", 2 * d, -0.1f);
                t.add(p + "conv.depthwise.weight", GGML_TYPE_F32, {conv_kernel, 1, d});
                t.vec(p + "conv.depthwise.bias", d, -0.1f);
                t.vec(p + "conv.ln.weight", d, 0.8f);
                t.vec(p + "conv.ln.bias", d, -0.1f);
                t.add(p + "conv.pointwise2.weight", GGML_TYPE_F32, {1, d, d});
                t.vec(p + "conv.pointwise2.bias", d, -0.1f);
                t.vec(p + "norm_attn.weight", d, 0.8f);
                t.vec(p + "norm_attn.bias", d, -0.1f);
                for (const char * proj : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
                    t.add(p + "attn." + proj + ".weight", mt, {d, d});
                    t.vec(p + "attn." + proj + ".bias", d, -0.1f);
                }
            }
        }
        t.vec(p + "norm_out.weight", d, 0.8f);
        t.vec(p + "norm_out.bias", d, -0.1f);
    }
    if (ctc) {
        // Stored as a convolution of kernel size 1 and fixed to F32, so matrix_type does not
        // affect a CTC head.
        t.add("head.ctc.weight", GGML_TYPE_F32, {1, d, classes});
        t.vec("head.ctc.bias", classes, -0.1f);
    } else {
        const int64_t h = pred_hidden;
        t.add("pred.embed.weight", mt, {h, classes});
        for (int l = 0; l < pred_layers; ++l) {
            const std::string p = "pred.lstm." + std::to_string(l) + ".";
            // An LSTM needs four sets of hidden-size outputs (three gates and the cell candidate),
            // stacked here in one matrix: 64 rows for a hidden size of 16. Input and recurrent
            // weights share a single bias.
            t.add(p + "Wx", mt, {h, 4 * h});
            t.add(p + "Wh", mt, {h, 4 * h});
            t.vec(p + "bias", 4 * h, -0.1f);
        }
        t.add("joint.enc.weight", mt, {d, joint_hidden});
        t.vec("joint.enc.bias", joint_hidden, -0.1f);
        t.add("joint.pred.weight", mt, {h, joint_hidden});
        t.vec("joint.pred.bias", joint_hidden, -0.1f);
        t.add("joint.out.weight", mt, {joint_hidden, classes});
        t.vec("joint.out.bias", classes, -0.1f);
    }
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

} // namespace gigaam_test
