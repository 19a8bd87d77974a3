/*
 * Writes a small encoder-decoder speech model as a GGUF file. write creates the writer and calls
 * fill, which sets the keys, the optional vocabulary and then the tensors, and runs the edit hook
 * last. Keys and tensor shapes come from the same fields, so changing a field moves both together,
 * while omit, reshaped and edit can make them disagree.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>

namespace cohere_test {

void SmallModel::fill(test_support::GgufWriter & w) const {
    const auto u = [](int v) { return static_cast<uint32_t>(v); };
    w.set_str("general.architecture", "cohere_asr");
    w.set_u32("stt.cohere.encoder.n_layers", u(enc_layers));
    w.set_u32("stt.cohere.encoder.d_model", u(d));
    w.set_u32("stt.cohere.encoder.n_heads", u(enc_heads));
    w.set_u32("stt.cohere.encoder.d_ff", u(enc_ff));
    w.set_u32("stt.cohere.encoder.conv_kernel", u(kernel));
    w.set_u32("stt.cohere.encoder.subsampling_factor", u(factor));
    w.set_u32("stt.cohere.encoder.subsampling_channels", u(channels));
    w.set_u32("stt.cohere.encoder.pos_emb_max_len", 5000);
    w.set_u32("stt.cohere.decoder.n_layers", u(dec_layers));
    w.set_u32("stt.cohere.decoder.hidden_size", u(h));
    w.set_u32("stt.cohere.decoder.n_heads", u(dec_heads));
    w.set_u32("stt.cohere.decoder.inner_size", u(inner));
    w.set_u32("stt.cohere.decoder.max_seq_len", u(max_len));
    w.set_str("stt.cohere.decoder.activation", "relu");
    w.set_u32("stt.cohere.decoder_start_token_id", 4);
    w.set_str("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", u(mels));
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_str("stt.frontend.window", "hann");
    w.set_str("stt.frontend.normalize", "per_feature");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.97f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);

    if (with_tokenizer) {
        // A piece's index is its token id, so the order matters: "<|endoftext|>" lands at 11, the
        // default of eos.
        std::vector<std::string> pieces = {
            "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>",
            "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>",     "<unk>",
            "<|de|>",       "<|endoftext|>"};
        // Fillers start at id 12 and carry their id, which keeps them distinct. The default vocab
        // of 24 adds twelve, w12 to w23, the even ones with the word-start mark. A vocab below 12
        // adds none, and the list keeps its twelve pieces.
        for (int i = static_cast<int>(pieces.size()); i < vocab; ++i) {
            pieces.push_back((i % 2 == 0 ? "\xE2\x96\x81w" : "w") + std::to_string(i));
        }
        w.set_str("tokenizer.ggml.model", "unigram");
        w.set_strings("tokenizer.ggml.tokens", pieces);
        // Tested before the cast, which would turn -1 into 4294967295.
        if (eos >= 0) {
            w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
        }
    }

    uint64_t seed = 1;
    // Adds one tensor under its full name. An omitted tensor, or one of type I32, takes no seed,
    // so the tensors after it get other random values than in a file where it was drawn.
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        // The shape is replaced before the element count below is taken, so the I32 path sizes its
        // data from the new shape too.
        if (name == reshaped) {
            ne = reshaped_ne;
        }
        // The data here is zeros at 4 bytes an element: a {16, 16} matrix gets 1024 bytes.
        if (type == GGML_TYPE_I32) { // a type no weight may have
            int64_t n = 1;
            for (const int64_t x : ne) {
                n *= x;
            }
            w.add_tensor_bytes(name, type, ne, std::vector<uint8_t>(static_cast<size_t>(n) * 4));
            return;
        }
        w.add_random_tensor(name, type, ne, seed++, scale);
    };
    const ggml_type f32 = GGML_TYPE_F32, m = matrix_type;
    const int64_t c = channels;
    // Convolution 0 stands alone, while 2 and 5 filter each channel separately and are followed by
    // the 1x1 convolutions 3 and 6 that mix channels. That makes five convolutions and ten
    // tensors.
    for (const char * i : {"0", "2", "5"}) {
        add(std::string("enc.pre_encode.conv.") + i + ".weight", f32, {3, 3, 1, c}, 0.3f);
        add(std::string("enc.pre_encode.conv.") + i + ".bias", f32, {c}, 0.1f);
        if (std::string(i) != "0") {
            const std::string pw = std::string("enc.pre_encode.conv.") + (std::string(i) == "2" ? "3" : "6");
            add(pw + ".weight", f32, {1, 1, c, c}, 0.3f);
            add(pw + ".bias", f32, {c}, 0.1f);
        }
    }
    // The input width is the channels times the mel rows left after subsampling: 4 * (128 / 8) =
    // 64 by default. The division drops a remainder, so mels should be a multiple of factor.
    add("enc.pre_encode.out.weight", m, {c * (mels / factor), d}, 0.2f);
    add("enc.pre_encode.out.bias", f32, {d}, 0.1f);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            add(p + n + ".weight", f32, {d}, 1.0f);
            add(p + n + ".bias", f32, {d}, 0.1f);
        }
        for (const char * ff : {"ff1", "ff2"}) {
            // ggml puts the input width first, so {d, enc_ff} maps d values to enc_ff and linear2
            // maps them back.
            add(p + ff + ".linear1.weight", m, {d, enc_ff}, 0.3f);
            add(p + ff + ".linear1.bias", f32, {enc_ff}, 0.1f);
            add(p + ff + ".linear2.weight", m, {enc_ff, d}, 0.3f);
            add(p + ff + ".linear2.bias", f32, {d}, 0.1f);
        }
        for (const char * r : {"q", "k", "v", "out"}) {
            add(p + "attn.linear_" + r + ".weight", m, {d, d}, 0.3f);
            add(p + "attn.linear_" + r + ".bias", f32, {d}, 0.1f);
        }
        add(p + "attn.linear_pos.weight", m, {d, d}, 0.3f);
        // One row per head, {8, 2} with the defaults; d has to be divisible by enc_heads for the
        // rows to cover the full width.
        add(p + "attn.pos_bias_u", f32, {d / enc_heads, enc_heads}, 0.2f);
        add(p + "attn.pos_bias_v", f32, {d / enc_heads, enc_heads}, 0.2f);
        // The output has 2 * d channels because the gate that follows in a conformer block halves
        // them again, which leaves the d channels of the depthwise kernel.
        add(p + "conv.pointwise1.weight", f32, {1, d, 2 * d}, 0.3f);
        add(p + "conv.pointwise1.bias", f32, {2 * d}, 0.1f);
        add(p + "conv.depthwise.weight", f32, {kernel, 1, d}, 0.3f);
        add(p + "conv.depthwise.bias", f32, {d}, 0.1f);
        add(p + "conv.pointwise2.weight", f32, {1, d, d}, 0.3f);
        add(p + "conv.pointwise2.bias", f32, {d}, 0.1f);
        add(p + "conv.bn.weight", f32, {d}, 1.0f);
        add(p + "conv.bn.bias", f32, {d}, 0.1f);
        add(p + "conv.bn.running_mean", f32, {d}, 0.1f);
        add(p + "conv.bn.running_var", f32, {d}, 0.5f);
    }
    // Maps encoder width to decoder width, so d and h may differ.
    add("enc_dec_proj.weight", m, {d, h}, 0.3f);
    add("enc_dec_proj.bias", f32, {h}, 0.1f);
    add("dec.embed.token.weight", embed_type, {h, vocab}, 1.0f);
    add("dec.embed.pos_enc", f32, {h, max_len}, 0.5f);
    add("dec.embed.norm.weight", f32, {h}, 1.0f);
    add("dec.embed.norm.bias", f32, {h}, 0.1f);
    for (int j = 0; j < dec_layers; ++j) {
        const std::string p = "dec.blocks." + std::to_string(j) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ff"}) {
            add(p + n + ".weight", f32, {h}, 1.0f);
            add(p + n + ".bias", f32, {h}, 0.1f);
        }
        for (const char * a : {"self_attn", "cross_attn"}) {
            // Cross attention takes keys and values of width h as well, because the encoder output
            // has passed enc_dec_proj by then.
            for (const char * r : {"q", "k", "v", "out"}) {
                add(p + a + "." + r + ".weight", m, {h, h}, 0.3f);
                add(p + a + "." + r + ".bias", f32, {h}, 0.1f);
            }
        }
        add(p + "ff.dense_in.weight", m, {h, inner}, 0.3f);
        add(p + "ff.dense_in.bias", f32, {inner}, 0.1f);
        add(p + "ff.dense_out.weight", m, {inner, h}, 0.3f);
        add(p + "ff.dense_out.bias", f32, {h}, 0.1f);
    }
    add("dec.final_norm.weight", f32, {h}, 1.0f);
    add("dec.final_norm.bias", f32, {h}, 0.1f);
    // The output projection reuses dec.embed.token.weight, so the head has a bias and no matrix of
    // its own.
    add("head.bias", f32, {vocab}, 0.1f);
    if (edit) {
        edit(w);
    }
}

// Sets why on failure and leaves it untouched on success.
bool SmallModel::write(const std::string & path, std::string & why) const {
    test_support::GgufWriter w;
    fill(w);
    const auto written = w.write(path);
    if (!written) {
        why = written.error();
        return false;
    }
    return true;
}

} // namespace cohere_test
