/*
 * Turns the fields of a SmallModel into a complete GGUF file. write() creates a writer, has fill()
 * put in the keys, the tokenizer and the tensors, and saves it; pieces() supplies the vocabulary,
 * with byte_piece() spelling its first 256 entries. Keys and tensor shapes come from the same
 * fields, so changing a size keeps the file consistent, while the omit, retype and edit fields
 * break it on purpose. Seeds are handed out in the order the tensors are added, so equal settings
 * give equal weights.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>
#include <utility>

namespace canary_qwen_test {

// Gives the GPT-2 byte-to-character mapping as UTF-8. A space, byte 32, has 32 unprintable bytes
// before it, so it becomes code 256 + 32 = 288, written as the bytes C4 A0. Byte 173 is left out
// of the printable ranges and becomes 323.
std::string byte_piece(unsigned char byte) {
    // Printable Latin-1 bytes stand for themselves; the rest take code points from 256 up, in byte order.
    const auto printable = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; };
    int code = byte;
    if (!printable(byte)) {
        int n = 0;
        for (int b = 0; b < byte; ++b) {
            n += printable(b) ? 0 : 1;
        }
        code = 256 + n;
    }
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        // Two bytes are enough, because the highest code is 323, well below the 0x800 where UTF-8
        // needs a third.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// A piece's position is its id, so the special pieces must stay in the order of the id constants
// in the header: 256 byte pieces first, then 256 to 261.
std::vector<std::string> SmallModel::pieces() const {
    std::vector<std::string> p;
    for (int b = 0; b < 256; ++b) {
        p.push_back(byte_piece(static_cast<unsigned char>(b)));
    }
    for (const char * s : {"<|im_start|>", "<|im_end|>", "user", "assistant", "<|audio|>", "<|endoftext|>"}) {
        p.emplace_back(s);
    }
    // Renaming instead of erasing keeps every later id in place: "<|audio|>" becomes
    // "omitted<|audio|>" and still holds id 260, but a lookup by its text fails.
    for (std::string & piece : p) {
        if (std::find(omit_pieces.begin(), omit_pieces.end(), piece) != omit_pieces.end()) {
            std::string renamed("omitted");
            renamed.append(piece);
            piece.swap(renamed);
        }
    }
    // A larger vocabulary is filled with "w262", "w263" and so on; with a smaller one the loop
    // does nothing and the resize cuts pieces off the end.
    for (int i = static_cast<int>(p.size()); i < vocab; ++i) {
        p.push_back(std::string("w").append(std::to_string(i)));
    }
    p.resize(static_cast<size_t>(vocab));
    return p;
}

void SmallModel::fill(test_support::GgufWriter & w) const {
    // A negative field wraps to a huge unsigned value: -1 is written as 4294967295. The audio
    // locator id is written as a signed key, so it keeps its sign.
    const auto u = [](int v) { return static_cast<uint32_t>(v); };
    w.set_str("general.architecture", "canary_qwen");
    const std::string e = "stt.canary_qwen.encoder.";
    w.set_u32(e + "n_layers", u(enc_layers));
    w.set_u32(e + "d_model", u(d));
    w.set_u32(e + "n_heads", u(enc_heads));
    w.set_u32(e + "d_ff", u(enc_ff));
    w.set_u32(e + "conv_kernel", u(kernel));
    w.set_u32(e + "subsampling_factor", u(subsampling));
    w.set_u32(e + "subsampling_channels", u(channels));
    w.set_u32(e + "pos_emb_max_len", 5000);
    w.set_u32("stt.canary_qwen.perception.output_dim", u(hidden));
    w.set_i32("stt.canary_qwen.perception.audio_locator_id", audio_locator);
    const std::string dd = "stt.canary_qwen.decoder.";
    w.set_u32(dd + "n_layers", u(dec_layers));
    w.set_u32(dd + "hidden_size", u(hidden));
    w.set_u32(dd + "intermediate_size", u(inter));
    w.set_u32(dd + "n_heads", u(heads));
    w.set_u32(dd + "n_kv_heads", u(kv_heads));
    w.set_u32(dd + "head_dim", u(head_dim));
    w.set_u32(dd + "max_position_embeddings", u(max_positions));
    w.set_u32(dd + "vocab_size", u(vocab));
    w.set_f32(dd + "rms_norm_eps", 1e-6f);
    w.set_f32(dd + "rope_theta", 1000000.0f);
    w.set_bool(dd + "tie_word_embeddings", true);
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.num_mels", u(mels));
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", 400);
    // A hop of 160 samples is 10 ms at 16 kHz; with the default subsampling of 8 one encoder frame
    // covers 80 ms.
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_f32("stt.frontend.pre_emphasis", 0.97f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    w.set_str("stt.frontend.pad_mode", "constant");
    w.set_str("stt.frontend.normalize", "per_feature");

    w.set_str("tokenizer.ggml.model", "gpt2");
    w.set_str("tokenizer.ggml.pre", "qwen2");
    w.set_strings("tokenizer.ggml.tokens", pieces());
    // In GGUF, type 1 is a normal token and 3 a control token. "user" and "assistant" stay normal,
    // and the bounds check allows a vocabulary too small to hold the special ids.
    std::vector<int32_t> types(static_cast<size_t>(vocab), 1);
    for (int id : {id_im_start, id_im_end, id_audio, id_endoftext}) {
        if (id < vocab) {
            types[static_cast<size_t>(id)] = 3;
        }
    }
    w.set_array("tokenizer.ggml.token_type", types);
    // With a single merge rule, text is split almost down to bytes. That fits the 45 prompt tokens
    // the run tests count for this model, against 13 for the golden one.
    w.set_strings("tokenizer.ggml.merges", {"u s"});
    // A negative eos leaves the key out of the file altogether.
    if (eos >= 0) {
        w.set_u32("tokenizer.ggml.eos_token_id", u(eos));
    }

    uint64_t seed = 1;
    // Adds a seeded random tensor. An omitted one returns before taking a seed, so leaving a
    // tensor out shifts the seeds, and with them the values, of all random tensors after it;
    // retyping shifts nothing.
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        w.add_random_tensor(name, name == retyped ? retyped_as : type, std::move(ne), seed++, scale);
    };
    // Adds a tensor with one value throughout. It takes no seed but obeys omit and retyped in the
    // same way.
    const auto fixed = [&](const std::string & name, int64_t n, float value) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        std::vector<float> v(static_cast<size_t>(n), value);
        w.add_tensor(name, name == retyped ? retyped_as : GGML_TYPE_F32, {n}, v);
    };
    const ggml_type m = matrix_type;
    const ggml_type c = conv_type;
    // The width entering the output projection is channels times the mel bins left after
    // subsampling: 4 * (128 / 8) = 64. The max avoids a division by zero when a test sets the
    // subsampling to 0.
    const int64_t sub_out = int64_t{channels} * (mels / std::max(subsampling, 1));
    add("enc.pre_encode.conv.0.weight", c, {3, 3, 1, channels}, 0.3f);
    add("enc.pre_encode.conv.0.bias", GGML_TYPE_F32, {channels}, 0.1f);
    // Shapes are in ggml order, innermost dimension first. The 3x3 kernels have one input channel
    // per filter, so this convolution and number 5 work on each channel alone, and the 1x1 ones
    // after them mix the channels.
    add("enc.pre_encode.conv.2.weight", c, {3, 3, 1, channels}, 0.3f);
    add("enc.pre_encode.conv.2.bias", GGML_TYPE_F32, {channels}, 0.1f);
    add("enc.pre_encode.conv.3.weight", c, {1, 1, channels, channels}, 0.3f);
    add("enc.pre_encode.conv.3.bias", GGML_TYPE_F32, {channels}, 0.1f);
    add("enc.pre_encode.conv.5.weight", c, {3, 3, 1, channels}, 0.3f);
    add("enc.pre_encode.conv.5.bias", GGML_TYPE_F32, {channels}, 0.1f);
    add("enc.pre_encode.conv.6.weight", c, {1, 1, channels, channels}, 0.3f);
    add("enc.pre_encode.conv.6.bias", GGML_TYPE_F32, {channels}, 0.1f);
    add("enc.pre_encode.out.weight", m, {sub_out, d}, 0.2f);
    add("enc.pre_encode.out.bias", GGML_TYPE_F32, {d}, 0.1f);
    // Width per attention head, 16 / 2 = 8 by default, guarded so that a model with 0 heads can
    // still be written for a refusal test.
    const int64_t hd = enc_heads > 0 ? d / enc_heads : d;
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            fixed(p + norm + ".weight", d, 1.0f);
            add(p + norm + ".bias", GGML_TYPE_F32, {d}, 0.1f);
        }
        for (const char * ff : {"ff1", "ff2"}) {
            add(p + ff + ".linear1.weight", m, {d, enc_ff}, 0.2f);
            add(p + ff + ".linear1.bias", GGML_TYPE_F32, {enc_ff}, 0.1f);
            add(p + ff + ".linear2.weight", m, {enc_ff, d}, 0.2f);
            add(p + ff + ".linear2.bias", GGML_TYPE_F32, {d}, 0.1f);
        }
        for (const char * x : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            add(p + "attn." + x + ".weight", m, {d, d}, 0.2f);
            add(p + "attn." + x + ".bias", GGML_TYPE_F32, {d}, 0.1f);
        }
        add(p + "attn.linear_pos.weight", m, {d, d}, 0.2f);
        add(p + "attn.pos_bias_u", GGML_TYPE_F32, {hd, enc_heads}, 0.1f);
        add(p + "attn.pos_bias_v", GGML_TYPE_F32, {hd, enc_heads}, 0.1f);
        // Twice the width comes out here, and the second pointwise convolution takes only d in:
        // the gating between them halves it.
        add(p + "conv.pointwise1.weight", c, {1, d, 2 * d}, 0.2f);
        add(p + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * d}, 0.1f);
        add(p + "conv.depthwise.weight", c, {kernel, 1, d}, 0.2f);
        add(p + "conv.depthwise.bias", GGML_TYPE_F32, {d}, 0.1f);
        add(p + "conv.pointwise2.weight", c, {1, d, d}, 0.2f);
        add(p + "conv.pointwise2.bias", GGML_TYPE_F32, {d}, 0.1f);
        fixed(p + "conv.bn.weight", d, 1.0f);
        add(p + "conv.bn.bias", GGML_TYPE_F32, {d}, 0.1f);
        add(p + "conv.bn.running_mean", GGML_TYPE_F32, {d}, 0.1f);
        // A variance has to be positive, since normalization divides by its root, so it is fixed
        // at 1 instead of random.
        fixed(p + "conv.bn.running_var", d, 1.0f);
    }
    add("enc.proj.weight", m, {d, hidden}, 0.2f);
    add("enc.proj.bias", GGML_TYPE_F32, {hidden}, 0.1f);
    add("dec.token_embd.weight", m, {hidden, vocab}, 0.5f);
    // The embedding doubles as the output head, as the tied-embeddings key says, and no head bias
    // is written. Scaling the last hidden state by 0 therefore makes every logit 0.
    fixed("dec.output_norm.weight", hidden, output_norm);
    // Keys and values have fewer heads than queries: 2 * 8 = 16 wide against 32. The query and
    // output matrices are hidden by hidden, which assumes heads * head_dim equals hidden, as in 4
    // * 8 = 32.
    const int64_t kv = int64_t{kv_heads} * head_dim;
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        fixed(p + "norm_attn.weight", hidden, 1.0f);
        fixed(p + "norm_ffn.weight", hidden, 1.0f);
        add(p + "attn.q.weight", m, {hidden, hidden}, 0.2f);
        add(p + "attn.k.weight", m, {hidden, kv}, 0.2f);
        add(p + "attn.v.weight", m, {hidden, kv}, 0.2f);
        add(p + "attn.o.weight", m, {hidden, hidden}, 0.2f);
        // The query and key norms work on one head at a time, so they have head_dim entries and
        // not the full width.
        fixed(p + "attn.q_norm.weight", head_dim, 1.0f);
        fixed(p + "attn.k_norm.weight", head_dim, 1.0f);
        add(p + "ffn.gate.weight", m, {hidden, inter}, 0.2f);
        add(p + "ffn.up.weight", m, {hidden, inter}, 0.2f);
        add(p + "ffn.down.weight", m, {inter, hidden}, 0.2f);
    }
    if (edit) {
        edit(w);
    }
}

// Sets why only on failure; after a success it keeps whatever the caller had in it.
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

} // namespace canary_qwen_test
