/*
 * Builds a tiny speech model in a GGUF writer, first the keys and then the tensors, and can save
 * it to a path. The options choose the head, the encoder style and the extra parts, and the same
 * constants and options feed both the keys and the tensor shapes, so a size has to change in both
 * places together. Random weights draw from one running seed that moves on with each random
 * tensor, so the order of the calls decides the values. The embedded diarizer is a second small
 * model in the same file, with its own key and tensor prefixes. fill_fixture leaves the writer
 * open to further changes, while write_fixture fills and writes in one go.
 */
#include "fixture_model.h"

#include "support/seeded_values.h"

#include <cmath>
#include <stdexcept>

namespace parakeet_test {
namespace {

constexpr int32_t default_heads = 2;
constexpr int32_t d_ff = 32;
constexpr int32_t conv_kernel = 5;
constexpr int32_t channels = 4;
constexpr int32_t n_mels = 8;
constexpr int32_t pred_hidden = 8;
constexpr int32_t joint_hidden = 12;

// Ten pieces plus one blank make 11 classes. The blank is the last index, 10, which is where the
// joint bias below is raised.
int32_t vocab_classes() {
    return static_cast<int32_t>(fixture_pieces().size()) + 1;
}

// Width of the joint output: the classes, followed for a "tdt" head by one logit for each
// duration. Five durations give 11 + 5 = 16; an "rnnt" head stays at 11, and its durations option
// is ignored.
int32_t n_out(const FixtureOptions & o) {
    return vocab_classes() + (o.head == "tdt" ? static_cast<int32_t>(o.durations.size()) : 0);
}

// A one-block FastConformer and a one-block transformer on the host's features.
void add_embedded_diarizer(test_support::GgufWriter & w, const std::vector<float> & probs, uint64_t seed) {
    constexpr int32_t e = 16, e_ff = 32, tf = 8, tf_ff = 16;
    const int32_t speakers = static_cast<int32_t>(probs.size());
    const std::string p = "stt.sortformer.";
    w.set_bool("stt.parakeet.diarizer.embedded", true);
    w.set_u32(p + "max_speakers", static_cast<uint32_t>(speakers));
    // 1280 samples are the 160-sample front-end hop times the subsampling factor of 8, or 80 ms at
    // 16 kHz.
    w.set_u32(p + "frame_hop", 1280);
    w.set_u32(p + "encoder.n_layers", 1);
    w.set_u32(p + "encoder.d_model", e);
    w.set_u32(p + "encoder.n_heads", 2);
    w.set_u32(p + "encoder.d_ff", e_ff);
    w.set_u32(p + "encoder.conv_kernel", 5);
    w.set_u32(p + "encoder.subsampling_factor", 8);
    w.set_u32(p + "encoder.subsampling_channels", channels);
    w.set_u32(p + "encoder.feat_in", n_mels);
    w.set_u32(p + "encoder.pos_emb_max_len", 5000);
    w.set_str(p + "encoder.conv_norm_type", "batch_norm");
    w.set_u32(p + "transformer.n_layers", 1);
    w.set_u32(p + "transformer.d_model", tf);
    w.set_u32(p + "transformer.n_heads", 2);
    w.set_u32(p + "transformer.d_ff", tf_ff);
    w.set_str(p + "transformer.activation", "relu");
    for (const char * key : {"chunk_len", "spkcache_len", "fifo_len", "spkcache_update_period"}) {
        w.set_u32(p + "stream." + key, 0);
    }
    const std::string t = "sortformer.";
    // The counter is this function's own copy of the caller's seed. Tensors that fill_fixture adds
    // afterwards thus get the same values with or without a diarizer.
    auto rnd = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        w.add_random_tensor(t + name, GGML_TYPE_F32, std::move(ne), ++seed, scale);
    };
    auto filled = [&](const std::string & name, std::vector<int64_t> ne, float value) {
        int64_t n = 1;
        for (const int64_t x : ne) {
            n *= x;
        }
        w.add_tensor(t + name, GGML_TYPE_F32, std::move(ne), std::vector<float>(static_cast<size_t>(n), value));
    };
    // Shapes are in ggml order: kernel width, kernel height, input channels per group, output
    // channels. These three are the 3x3 convolutions and have one input channel per group; the 1x1
    // ones below mix all four channels.
    for (const char * conv : {"0", "2", "5"}) {
        rnd(std::string("enc.pre_encode.conv.") + conv + ".weight", {3, 3, 1, channels}, 1.0f);
        rnd(std::string("enc.pre_encode.conv.") + conv + ".bias", {channels}, 0.1f);
    }
    for (const char * conv : {"3", "6"}) {
        rnd(std::string("enc.pre_encode.conv.") + conv + ".weight", {1, 1, channels, channels}, 1.0f);
        rnd(std::string("enc.pre_encode.conv.") + conv + ".bias", {channels}, 0.1f);
    }
    // The input width is channels times the mel bins left after subsampling by 8: 4 * 8 / 8 = 4.
    rnd("enc.pre_encode.out.weight", {channels * n_mels / 8, e}, 1.0f);
    rnd("enc.pre_encode.out.bias", {e}, 0.1f);
    const std::string b = "enc.blocks.0.";
    for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
        filled(b + norm + ".weight", {e}, 1.0f);
        rnd(b + norm + ".bias", {e}, 0.1f);
    }
    for (const char * ff : {"ff1", "ff2"}) {
        rnd(b + ff + ".linear1.weight", {e, e_ff}, 0.25f);
        rnd(b + ff + ".linear1.bias", {e_ff}, 0.1f);
        rnd(b + ff + ".linear2.weight", {e_ff, e}, 0.15f);
        rnd(b + ff + ".linear2.bias", {e}, 0.1f);
    }
    for (const char * lin : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
        rnd(b + "attn." + lin + ".weight", {e, e}, 0.25f);
        rnd(b + "attn." + lin + ".bias", {e}, 0.1f);
    }
    rnd(b + "attn.linear_pos.weight", {e, e}, 0.25f);
    // One bias vector per attention head: 16 / 2 = 8 values for each of the 2 heads, matching
    // encoder.n_heads above.
    rnd(b + "attn.pos_bias_u", {e / 2, 2}, 0.2f);
    rnd(b + "attn.pos_bias_v", {e / 2, 2}, 0.2f);
    // The first pointwise convolution doubles the 16 channels to 32 because the gated linear unit
    // after it halves them again, back to the width the depthwise convolution takes.
    rnd(b + "conv.pointwise1.weight", {1, e, 2 * e}, 0.25f);
    rnd(b + "conv.pointwise1.bias", {2 * e}, 0.1f);
    rnd(b + "conv.depthwise.weight", {5, 1, e}, 0.4f);
    rnd(b + "conv.depthwise.bias", {e}, 0.1f);
    rnd(b + "conv.pointwise2.weight", {1, e, e}, 0.25f);
    rnd(b + "conv.pointwise2.bias", {e}, 0.1f);
    filled(b + "conv.bn.weight", {e}, 1.0f);
    rnd(b + "conv.bn.bias", {e}, 0.1f);
    rnd(b + "conv.bn.running_mean", {e}, 0.1f);
    // The variance is a constant because it ends up under a square root as a divisor, so it has to
    // be positive.
    filled(b + "conv.bn.running_var", {e}, 1.5f);
    // Bridges the two widths: encoder frames of 16 values become transformer frames of 8.
    rnd("diar.encoder_proj.weight", {e, tf}, 0.3f);
    rnd("diar.encoder_proj.bias", {tf}, 0.1f);
    const std::string l = "tf.blocks.0.";
    for (const char * norm : {"norm_1", "norm_2"}) {
        filled(l + norm + ".weight", {tf}, 1.0f);
        rnd(l + norm + ".bias", {tf}, 0.1f);
    }
    for (const char * lin : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
        rnd(l + lin + ".weight", {tf, tf}, 0.3f);
        rnd(l + lin + ".bias", {tf}, 0.1f);
    }
    rnd(l + "ff.in.weight", {tf, tf_ff}, 0.3f);
    rnd(l + "ff.in.bias", {tf_ff}, 0.1f);
    rnd(l + "ff.out.weight", {tf_ff, tf}, 0.3f);
    rnd(l + "ff.out.bias", {tf}, 0.1f);
    rnd("diar.fc1.weight", {tf, tf}, 0.3f);
    rnd("diar.fc1.bias", {tf}, 0.1f);
    // Zero weights: the speaker head is its bias, the logit of each speaker's probability.
    filled("diar.single_spk_head.weight", {tf, speakers}, 0.0f);
    std::vector<float> logits;
    for (const float q : probs) {
        // This is the inverse of the sigmoid: q = 0.9 gives log(0.9 / 0.1), about 2.197, and the
        // sigmoid of that is 0.9 again. Each q must lie strictly between 0 and 1, since either end
        // gives an infinite logit.
        logits.push_back(std::log(q / (1.0f - q)));
    }
    w.add_tensor(t + "diar.single_spk_head.bias", GGML_TYPE_F32, {speakers}, logits);
    rnd("diar.spk_head.weight", {2 * tf, speakers}, 0.3f);
    rnd("diar.spk_head.bias", {speakers}, 0.1f);
}

} // namespace

// A scripted joint uses square identity matrices, so the encoder must be exactly as wide as the
// joint output. That is 16 for "tdt" with five durations, the same as the ordinary width, but 11
// for "rnnt".
int32_t fixture_d_model(const FixtureOptions & o) {
    return o.scripted_joint ? n_out(o) : 16;
}

// Keys and tensors must describe the same model, so each option is tested twice, once for its keys
// and once for its tensors. A new option needs both halves.
void fill_fixture(test_support::GgufWriter & w, const FixtureOptions & o) {
    const int32_t d = fixture_d_model(o);
    const int32_t v = vocab_classes();
    // The width has to divide evenly among the heads. A scripted width follows the class count and
    // can be odd, such as 11, so it gets a single head.
    const int32_t n_heads = o.scripted_joint ? 1 : default_heads;
    w.set_str("general.architecture", "parakeet");
    w.set_str("stt.variant", "tdt-fixture");
    w.set_str("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", fixture_pieces());
    std::vector<int32_t> types(fixture_pieces().size(), 1);
    // Piece 0 is "<unk>" and gets the unknown type, in step with the unknown token id of 0 below.
    // The others, "<en-US>" included, keep the normal type 1.
    types[0] = 2;
    w.set_array("tokenizer.ggml.token_type", types);
    w.set_i32("tokenizer.ggml.unknown_token_id", 0);

    const std::string p = "stt.parakeet.";
    w.set_str(p + "head_kind", o.head);
    w.set_u32(p + "encoder.n_layers", 1);
    w.set_u32(p + "encoder.d_model", static_cast<uint32_t>(d));
    w.set_u32(p + "encoder.n_heads", n_heads);
    w.set_u32(p + "encoder.d_ff", d_ff);
    w.set_u32(p + "encoder.conv_kernel", conv_kernel);
    w.set_u32(p + "encoder.subsampling_factor", 8);
    w.set_u32(p + "encoder.subsampling_channels", channels);
    w.set_u32(p + "encoder.pos_emb_max_len", 5000);
    w.set_bool(p + "encoder.use_bias", o.use_bias);
    w.set_bool(p + "encoder.xscaling", false);
    w.set_str(p + "encoder.att_context_style", o.style);
    w.set_str(p + "encoder.conv_norm_type", o.conv_norm);
    if (o.style == "chunked_limited") {
        w.set_i32(p + "encoder.att_context_left", 4);
        w.set_i32(p + "encoder.att_context_right", 1);
        // The whole kernel looks back: 4 frames on the left, the current one and 0 on the right
        // add up to the kernel of 5. A streaming run therefore has to carry 4 past frames.
        w.set_i32(p + "encoder.conv_context_left", conv_kernel - 1);
        w.set_i32(p + "encoder.conv_context_right", 0);
    }
    // A CTC head classifies encoder frames directly, so it has neither a predictor nor a joint,
    // here or among the tensors.
    if (o.head != "ctc") {
        w.set_u32(p + "predictor.hidden", pred_hidden);
        w.set_u32(p + "predictor.n_layers", 1);
        w.set_u32(p + "predictor.vocab", static_cast<uint32_t>(v));
        w.set_u32(p + "joint.hidden", static_cast<uint32_t>(o.scripted_joint ? n_out(o) : joint_hidden));
        // Outputs beyond the classes: the number of durations for "tdt" (16 - 11 = 5) and 0 for
        // "rnnt".
        w.set_u32(p + "joint.num_extra_outputs", static_cast<uint32_t>(n_out(o) - v));
        w.set_str(p + "joint.activation", "relu");
    }
    if (o.head == "tdt") {
        w.set_array(p + "tdt.durations", o.durations);
        w.set_u32(p + "tdt.max_symbols", static_cast<uint32_t>(o.max_symbols));
    }
    w.set_str(p + "tdt.symbol_budget", o.symbol_budget);
    w.set_str("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", n_mels);
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_str("stt.frontend.window", "hann");
    w.set_str("stt.frontend.normalize", "per_feature");
    // With no dither noise added, the same audio gives the same features on each run.
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.97f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    if (o.prompt) {
        w.set_u32(p + "prompt.num_prompts", 4);
        w.set_u32(p + "prompt.hidden", 8);
        w.set_str(p + "prompt.field", "target_lang");
        w.set_str(p + "prompt.activation", "relu");
        w.set_strings(p + "prompt.dictionary.locales", {"en-US", "de-DE"});
        // Indices pair with the locales by position: "en-US" is 2 and "de-DE" is 3. Both must stay
        // below num_prompts, which is 4.
        const int32_t indices[] = {2, 3};
        w.set_array(p + "prompt.dictionary.indices", indices);
    }
    if (o.speaker_kernels) {
        // The encoder has a single layer, so 0 is the only valid index, and the kernel tensor
        // names below carry the same 0.
        const int32_t layers[] = {0};
        w.set_array(p + "encoder.spk_kernel_layers", layers);
        w.set_str(p + "encoder.spk_kernel_type", "ff");
        w.set_bool(p + "encoder.add_bg_spk_kernel", o.background_kernel);
    }
    if (o.vad) {
        w.set_u32(p + "vad.hidden", 6);
        w.set_u32(p + "vad.context_kernel", 3);
        w.set_str(p + "vad.activation", "silu");
        w.set_f32(p + "vad.speech_threshold", 0.5f);
        w.set_f32(p + "vad.min_speech_seconds", 0.1f);
        w.set_f32(p + "vad.min_gap_seconds", 0.1f);
        w.set_f32(p + "segmenter.max_segment_seconds", 30.0f);
        w.set_f32(p + "segmenter.min_segment_seconds", 1.0f);
        w.set_f32(p + "segmenter.min_pause_seconds", 0.2f);
        w.set_f32(p + "segmenter.scan_block_seconds", 120.0f);
    }

    // Leaves 1000 tensor seeds to each fixture seed: seed 3 starts at 3001 and seed 4 at 4001. A
    // fixture has far fewer tensors than that, so neighbouring seeds share none.
    uint64_t seed = o.seed * 1000;
    const ggml_type mt = o.matrix_type;
    // Each call takes the next seed, so adding, removing or moving one changes the values of the
    // random tensors after it. Turning use_bias off has the same effect, while filled tensors take
    // no seed.
    auto rnd = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        w.add_random_tensor(name, type, std::move(ne), ++seed, scale);
    };
    auto filled = [&](const std::string & name, std::vector<int64_t> ne, float value) {
        int64_t n = 1;
        for (const int64_t e : ne) {
            n *= e;
        }
        std::vector<float> values(static_cast<size_t>(n), value);
        w.add_tensor(name, GGML_TYPE_F32, std::move(ne), values);
    };
    // Mel bins left after three strided convolutions. Symmetric padding halves 8 to 4, 2 and 1;
    // the extra padding of the causal form gives 5, 3 and 2. The projection below then takes 4 or
    // 8 inputs.
    const int64_t f3 = o.style == "chunked_limited" ? 2 : 1;
    rnd("enc.pre_encode.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, channels}, 1.0f);
    rnd("enc.pre_encode.conv.0.bias", GGML_TYPE_F32, {channels}, 0.1f);
    rnd("enc.pre_encode.conv.2.weight", GGML_TYPE_F32, {3, 3, 1, channels}, 1.0f);
    rnd("enc.pre_encode.conv.2.bias", GGML_TYPE_F32, {channels}, 0.1f);
    rnd("enc.pre_encode.conv.3.weight", GGML_TYPE_F32, {1, 1, channels, channels}, 1.0f);
    rnd("enc.pre_encode.conv.3.bias", GGML_TYPE_F32, {channels}, 0.1f);
    rnd("enc.pre_encode.conv.5.weight", GGML_TYPE_F32, {3, 3, 1, channels}, 1.0f);
    rnd("enc.pre_encode.conv.5.bias", GGML_TYPE_F32, {channels}, 0.1f);
    rnd("enc.pre_encode.conv.6.weight", GGML_TYPE_F32, {1, 1, channels, channels}, 1.0f);
    rnd("enc.pre_encode.conv.6.bias", GGML_TYPE_F32, {channels}, 0.1f);
    rnd("enc.pre_encode.out.weight", GGML_TYPE_F32, {channels * f3, d}, 3.0f);
    rnd("enc.pre_encode.out.bias", GGML_TYPE_F32, {d}, 0.1f);
    const std::string b = "enc.blocks.0.";
    for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
        // A gain of 1 leaves the normalised values at their own scale, and only the bias is
        // random.
        filled(b + norm + ".weight", {d}, 1.0f);
        rnd(b + norm + ".bias", GGML_TYPE_F32, {d}, 0.1f);
    }
    for (const char * ff : {"ff1", "ff2"}) {
        rnd(b + ff + ".linear1.weight", mt, {d, d_ff}, 0.25f);
        rnd(b + ff + ".linear2.weight", mt, {d_ff, d}, 0.15f);
        if (o.use_bias) {
            rnd(b + ff + ".linear1.bias", GGML_TYPE_F32, {d_ff}, 0.1f);
            rnd(b + ff + ".linear2.bias", GGML_TYPE_F32, {d}, 0.1f);
        }
    }
    for (const char * lin : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
        rnd(b + "attn." + lin + ".weight", mt, {d, d}, 0.25f);
        // The position projection has no bias even when the other attention layers do.
        if (o.use_bias && std::string(lin) != "linear_pos") {
            rnd(b + "attn." + lin + ".bias", GGML_TYPE_F32, {d}, 0.1f);
        }
    }
    // Split by head, so the shape follows n_heads: 8 x 2 ordinarily, 16 x 1 for a scripted "tdt"
    // joint.
    rnd(b + "attn.pos_bias_u", GGML_TYPE_F32, {d / n_heads, n_heads}, 0.2f);
    rnd(b + "attn.pos_bias_v", GGML_TYPE_F32, {d / n_heads, n_heads}, 0.2f);
    rnd(b + "conv.pointwise1.weight", GGML_TYPE_F32, {1, d, 2 * d}, 0.25f);
    rnd(b + "conv.depthwise.weight", GGML_TYPE_F32, {conv_kernel, 1, d}, 0.4f);
    rnd(b + "conv.pointwise2.weight", GGML_TYPE_F32, {1, d, d}, 0.25f);
    if (o.use_bias) {
        rnd(b + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * d}, 0.1f);
        rnd(b + "conv.depthwise.bias", GGML_TYPE_F32, {d}, 0.1f);
        rnd(b + "conv.pointwise2.bias", GGML_TYPE_F32, {d}, 0.1f);
    }
    filled(b + "conv.bn.weight", {d}, 1.0f);
    rnd(b + "conv.bn.bias", GGML_TYPE_F32, {d}, 0.1f);
    // Only batch normalisation uses stored statistics. The weight and bias above keep their "bn"
    // names whichever norm is chosen.
    if (o.conv_norm == "batch_norm") {
        rnd(b + "conv.bn.running_mean", GGML_TYPE_F32, {d}, 0.1f);
        filled(b + "conv.bn.running_var", {d}, 1.5f);
    }

    if (o.head == "ctc") {
        // A convolution of width 1, the same as a linear layer from d to the 11 classes at every
        // frame.
        rnd("head.ctc.weight", mt, {1, d, v}, 2.0f);
        rnd("head.ctc.bias", GGML_TYPE_F32, {v}, 0.1f);
    } else if (o.scripted_joint) {
        // logits = relu(frame): zero predictor path, identity encoder projection and output.
        const int64_t n = n_out(o);
        std::vector<float> eye(static_cast<size_t>(n * n), 0.0f);
        for (int64_t i = 0; i < n; ++i) {
            // Entry i of row i. The matrix is symmetric, so it reads the same in row or column
            // order.
            eye[static_cast<size_t>(i * n + i)] = 1.0f;
        }
        rnd("pred.embed.weight", GGML_TYPE_F32, {pred_hidden, v}, 0.5f);
        // The second dimension packs the four LSTM gate blocks into one matrix, 4 * 8 = 32 rows.
        // The predictor keeps random weights here, but the zero joint.pred tensors below cancel
        // its effect on the logits.
        rnd("pred.lstm.0.Wx", GGML_TYPE_F32, {pred_hidden, 4 * pred_hidden}, 0.3f);
        rnd("pred.lstm.0.Wh", GGML_TYPE_F32, {pred_hidden, 4 * pred_hidden}, 0.3f);
        rnd("pred.lstm.0.bias", GGML_TYPE_F32, {4 * pred_hidden}, 0.1f);
        // With zero biases, logit k is max(0, frame[k]): a frame value of 2 stays 2 and a value of
        // -1 becomes 0. A script has to mark its chosen class with a positive value. These tensors
        // stay F32 whatever matrix_type says.
        w.add_tensor("joint.enc.weight", GGML_TYPE_F32, {n, n}, eye);
        filled("joint.enc.bias", {n}, 0.0f);
        filled("joint.pred.weight", {pred_hidden, n}, 0.0f);
        filled("joint.pred.bias", {n}, 0.0f);
        w.add_tensor("joint.out.weight", GGML_TYPE_F32, {n, n}, eye);
        filled("joint.out.bias", {n}, 0.0f);
    } else {
        const int64_t n = n_out(o);
        rnd("pred.embed.weight", mt, {pred_hidden, v}, 0.5f);
        rnd("pred.lstm.0.Wx", mt, {pred_hidden, 4 * pred_hidden}, 0.3f);
        rnd("pred.lstm.0.Wh", mt, {pred_hidden, 4 * pred_hidden}, 0.3f);
        rnd("pred.lstm.0.bias", GGML_TYPE_F32, {4 * pred_hidden}, 0.1f);
        rnd("joint.enc.weight", mt, {d, joint_hidden}, 1.5f);
        rnd("joint.enc.bias", GGML_TYPE_F32, {joint_hidden}, 0.1f);
        rnd("joint.pred.weight", mt, {pred_hidden, joint_hidden}, 0.2f);
        rnd("joint.pred.bias", GGML_TYPE_F32, {joint_hidden}, 0.1f);
        rnd("joint.out.weight", mt, {joint_hidden, n}, 1.5f);
        // A raised blank keeps the random head from emitting at every step.
        std::vector<float> out_bias = test_support::seeded_values(static_cast<size_t>(n), ++seed, 0.1f);
        // The blank is the last class, v - 1 = 10. The duration logits start right after it, at
        // 11, and are left alone.
        out_bias[static_cast<size_t>(v - 1)] += o.blank_bias;
        w.add_tensor("joint.out.bias", GGML_TYPE_F32, {n}, out_bias);
    }
    if (o.speaker_kernels) {
        for (const char * kernel : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
            // A skipped background kernel takes no seeds, so the random prompt, diarizer and
            // voice-activity tensors below change with this option.
            if (!o.background_kernel && std::string(kernel) == "enc.bg_spk_kernel.0.") {
                continue;
            }
            const std::string k = kernel;
            rnd(k + "0.weight", GGML_TYPE_F32, {d, d}, 0.25f);
            rnd(k + "0.bias", GGML_TYPE_F32, {d}, 0.1f);
            rnd(k + "3.weight", GGML_TYPE_F32, {d, d}, 0.25f);
            rnd(k + "3.bias", GGML_TYPE_F32, {d}, 0.1f);
        }
    }
    if (o.prompt) {
        // The input is an encoder frame joined with one slot per prompt, 16 + 4 = 20 values. The
        // second layer returns to width d, so the rest of the model sees frames of the usual size.
        rnd("prompt.mlp.0.weight", mt, {d + 4, 8}, 0.3f);
        rnd("prompt.mlp.0.bias", GGML_TYPE_F32, {8}, 0.1f);
        rnd("prompt.mlp.2.weight", mt, {8, d}, 0.3f);
        rnd("prompt.mlp.2.bias", GGML_TYPE_F32, {d}, 0.1f);
    }
    if (!o.diarizer_probs.empty()) {
        // The seed goes in by value, so the diarizer's draws do not move the counter used below.
        add_embedded_diarizer(w, o.diarizer_probs, seed);
    }
    if (o.vad) {
        rnd("vad.proj.weight", GGML_TYPE_F32, {1, d, 6}, 0.3f);
        rnd("vad.proj.bias", GGML_TYPE_F32, {6}, 0.1f);
        // The kernel of 3 and the width of 6 repeat the vad.context_kernel and vad.hidden keys and
        // must change with them.
        rnd("vad.ctx.weight", GGML_TYPE_F32, {3, 6, 6}, 0.3f);
        rnd("vad.ctx.bias", GGML_TYPE_F32, {6}, 0.1f);
        // The constant form takes no seeds and comes last, so the layers before it hold the same
        // weights either way. A bias of 0 gives a probability of 0.5 on every frame, and a bias of
        // 2 about 0.88.
        if (o.vad_constant) {
            filled("vad.out.weight", {1, 6, 1}, 0.0f);
            filled("vad.out.bias", {1}, o.vad_bias);
        } else {
            rnd("vad.out.weight", GGML_TYPE_F32, {1, 6, 1}, 0.3f);
            rnd("vad.out.bias", GGML_TYPE_F32, {1}, 0.1f);
        }
    }
}

// Returns the path it was given, so the call can be used directly as an argument. A failed write
// throws with the writer's own message.
std::string write_fixture(const std::string & path, const FixtureOptions & o) {
    test_support::GgufWriter w;
    fill_fixture(w, o);
    if (auto written = w.write(path); !written) {
        throw std::runtime_error(written.error());
    }
    return path;
}

} // namespace parakeet_test
