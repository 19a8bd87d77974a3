/*
 * Builds a tiny but complete model file for the tests: keys for the encoder, adaptor, decoder,
 * frontend and tokenizer, then tensors whose shapes come from the same fields. SmallModel::write
 * hands an empty writer to fill, which takes the token list from pieces. The fields that omit,
 * retype or reshape a tensor act inside the two lambdas that add tensors, so the keys still
 * describe the unaltered geometry. The edit callback runs last, when everything else is in the
 * writer.
 */
#include "small_model.h"

#include "support/gguf_writer.h"
#include "text/unicode.h"

#include <algorithm>
#include <utility>

namespace funasr_nano_test {

// The position in the list is the token id: byte b has id b and the six chat pieces take 256 to
// 261, which makes 262 tokens. The vocab_size key and the embedding rows are both counted from
// this list, so they follow any change to it.
std::vector<std::string> SmallModel::pieces() const {
    std::vector<std::string> p;
    for (int b = 0; b < 256; ++b) {
        p.push_back(murmex::unicode::byte_to_char(static_cast<uint8_t>(b)));
    }
    // The last piece is two newlines as the GPT-2 byte alphabet spells them (U+010A twice). It is
    // the result of the one merge that fill writes, so the two must change together.
    for (const char * chat :
         {"<|im_start|>", "<|im_end|>", "system", "user", "assistant", "\xC4\x8A\xC4\x8A"}) {
        std::string piece = chat;
        // A piece to leave out is renamed, not dropped, so the ids after it and the vocabulary
        // size stay the same: omitting "system" puts "omittedsystem" at 258 and leaves "user" at
        // 259.
        if (std::find(omit_pieces.begin(), omit_pieces.end(), piece) != omit_pieces.end()) {
            piece = "omitted" + piece;
        }
        p.push_back(piece);
    }
    return p;
}

void SmallModel::fill(test_support::GgufWriter & w) const {
    const auto u = [](int v) { return static_cast<uint32_t>(v); };
    const int n_vocab = vocab();
    // Width of one stacked input frame, 4 * 2 = 8 by default. Only the first encoder block takes
    // it.
    const int d_input = mels * lfr_m;
    w.set_str("general.architecture", "funasr_nano");
    const std::string e = "stt.funasr_nano.encoder.";
    w.set_u32(e + "n_blocks", u(n_blocks));
    w.set_u32(e + "tp_blocks", u(tp_blocks));
    w.set_u32(e + "d_model", u(d));
    w.set_u32(e + "d_input", u(d_input));
    w.set_u32(e + "n_heads", u(enc_heads));
    w.set_u32(e + "d_ff", u(enc_ff));
    w.set_u32(e + "kernel_size", u(kernel));
    w.set_u32(e + "sanm_shift", 0);
    w.set_str(e + "attention_type", "sanm");
    const std::string a = "stt.funasr_nano.adaptor.";
    w.set_u32(a + "n_blocks", u(ad_blocks));
    w.set_u32(a + "encoder_dim", u(d));
    w.set_u32(a + "llm_dim", u(h));
    w.set_u32(a + "pre_ffn_dim", u(pre_ffn));
    w.set_u32(a + "block_ffn_dim", u(block_ffn));
    w.set_u32(a + "n_heads", u(ad_heads));
    // Integer division, so h should be a multiple of ad_heads; the defaults give 16 / 2 = 8.
    w.set_u32(a + "d_head", u(h / ad_heads));
    w.set_f32(a + "layer_norm_eps", 1e-5f);
    w.set_str(a + "activation", "relu");
    w.set_u32(a + "downsample_rate", 1);
    const std::string dd = "stt.funasr_nano.decoder.";
    w.set_u32(dd + "n_layers", u(dec_layers));
    w.set_u32(dd + "hidden_size", u(h));
    w.set_u32(dd + "intermediate_size", u(inter));
    w.set_u32(dd + "n_heads", u(dec_heads));
    w.set_u32(dd + "n_kv_heads", u(kv_heads));
    w.set_u32(dd + "head_dim", u(head_dim));
    w.set_u32(dd + "vocab_size", u(n_vocab));
    w.set_u32(dd + "max_position_embeddings", u(max_positions));
    w.set_f32(dd + "rms_norm_eps", 1e-6f);
    w.set_f32(dd + "rope_theta", 1000000.0f);
    w.set_str(dd + "activation", "silu");
    w.set_str("stt.frontend.type", "kaldi_fbank_lfr");
    w.set_u32("stt.frontend.num_mels", u(mels));
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_str("stt.frontend.window", "hamming");
    w.set_str("stt.frontend.normalize", "none");
    w.set_str("stt.frontend.fbank_style", "kaldi_htk");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_u32("stt.frontend.lfr_m", u(lfr_m));
    w.set_u32("stt.frontend.lfr_n", 6);
    w.set_str("tokenizer.ggml.model", "gpt2");
    w.set_str("tokenizer.ggml.pre", "qwen2");
    w.set_strings("tokenizer.ggml.tokens", pieces());
    w.set_strings("tokenizer.ggml.merges", {"\xC4\x8A \xC4\x8A"});
    w.set_u32("tokenizer.ggml.eos_token_id", u(eos));

    // Seeds count up in the order random tensors are added, so the same fields give the same
    // weights on each run. An omitted tensor returns before the increment, which shifts the seeds
    // of the random tensors after it.
    uint64_t seed = 1;
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        if (name == reshaped) {
            ne = reshaped_as;
        }
        w.add_random_tensor(name, name == retyped ? retyped_as : type, std::move(ne), seed++, scale);
    };
    // Writes n equal floats and uses no seed, so these tensors do not disturb the random ones.
    const auto filled = [&](const std::string & name, int64_t n, float value) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        std::vector<float> v(static_cast<size_t>(n), value);
        w.add_tensor(name, name == retyped ? retyped_as : GGML_TYPE_F32, {n}, v);
    };
    const ggml_type m = matrix_type;
    // One encoder block, with the names and shapes that bind_sanm_layer expects. In ggml ne[0] is
    // the input side: the default qkv matrix is {8, 24}, with query, key and value in one tensor.
    const auto sanm_layer = [&](const std::string & p, int width) {
        filled(p + ".norm_attn.weight", width, 1.0f);
        add(p + ".norm_attn.bias", GGML_TYPE_F32, {width}, 0.1f);
        add(p + ".attn.qkv.weight", m, {width, 3 * d}, 0.3f);
        add(p + ".attn.qkv.bias", GGML_TYPE_F32, {3 * d}, 0.1f);
        add(p + ".attn.out.weight", m, {d, d}, 0.3f);
        add(p + ".attn.out.bias", GGML_TYPE_F32, {d}, 0.1f);
        add(p + ".attn.fsmn.weight", GGML_TYPE_F32, {kernel, 1, d}, 0.3f);
        filled(p + ".norm_ffn.weight", d, 1.0f);
        add(p + ".norm_ffn.bias", GGML_TYPE_F32, {d}, 0.1f);
        add(p + ".ffn.fc1.weight", m, {d, enc_ff}, 0.3f);
        add(p + ".ffn.fc1.bias", GGML_TYPE_F32, {enc_ff}, 0.1f);
        add(p + ".ffn.fc2.weight", m, {enc_ff, d}, 0.3f);
        add(p + ".ffn.fc2.bias", GGML_TYPE_F32, {d}, 0.1f);
    };
    sanm_layer("enc.encoders0.0", d_input);
    // The block enc.encoders0.0 counts towards n_blocks, so the default of 2 adds just
    // enc.encoders.0 here.
    for (int i = 0; i < n_blocks - 1; ++i) {
        sanm_layer("enc.encoders." + std::to_string(i), d);
    }
    filled("enc.after_norm.weight", d, 1.0f);
    add("enc.after_norm.bias", GGML_TYPE_F32, {d}, 0.1f);
    for (int i = 0; i < tp_blocks; ++i) {
        sanm_layer("enc.tp_encoders." + std::to_string(i), d);
    }
    filled("enc.tp_norm.weight", d, 1.0f);
    add("enc.tp_norm.bias", GGML_TYPE_F32, {d}, 0.1f);
    // Two linear layers lead from the encoder width to the decoder width, 8 to 12 to 16 by
    // default.
    add("adaptor.linear1.weight", m, {d, pre_ffn}, 0.3f);
    add("adaptor.linear1.bias", GGML_TYPE_F32, {pre_ffn}, 0.1f);
    add("adaptor.linear2.weight", m, {pre_ffn, h}, 0.3f);
    add("adaptor.linear2.bias", GGML_TYPE_F32, {h}, 0.1f);
    for (int i = 0; i < ad_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i);
        filled(p + ".norm_attn.weight", h, 1.0f);
        add(p + ".norm_attn.bias", GGML_TYPE_F32, {h}, 0.1f);
        for (const char * x : {"q", "k", "v", "out"}) {
            add(p + ".attn." + x + ".weight", m, {h, h}, 0.3f);
            add(p + ".attn." + x + ".bias", GGML_TYPE_F32, {h}, 0.1f);
        }
        filled(p + ".norm_ffn.weight", h, 1.0f);
        add(p + ".norm_ffn.bias", GGML_TYPE_F32, {h}, 0.1f);
        add(p + ".ffn.fc1.weight", m, {h, block_ffn}, 0.3f);
        add(p + ".ffn.fc1.bias", GGML_TYPE_F32, {block_ffn}, 0.1f);
        add(p + ".ffn.fc2.weight", m, {block_ffn, h}, 0.3f);
        add(p + ".ffn.fc2.bias", GGML_TYPE_F32, {h}, 0.1f);
    }
    add("dec.token_embd.weight", m, {h, n_vocab}, 0.5f);
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.layers." + std::to_string(i) + ".";
        filled(p + "norm_attn.weight", h, 1.0f);
        filled(p + "norm_ffn.weight", h, 1.0f);
        // Key and value may have fewer heads than the query: the defaults give 2 * 8 = 16 outputs
        // for q and 1 * 8 = 8 for k and v.
        add(p + "attn.q.weight", m, {h, dec_heads * head_dim}, 0.3f);
        add(p + "attn.k.weight", m, {h, kv_heads * head_dim}, 0.3f);
        add(p + "attn.v.weight", m, {h, kv_heads * head_dim}, 0.3f);
        add(p + "attn.o.weight", m, {dec_heads * head_dim, h}, 0.3f);
        // These norms work on a single head, so they are head_dim long and not as wide as q or k.
        filled(p + "attn.q_norm.weight", head_dim, 1.0f);
        filled(p + "attn.k_norm.weight", head_dim, 1.0f);
        add(p + "ffn.gate.weight", m, {h, inter}, 0.3f);
        add(p + "ffn.up.weight", m, {h, inter}, 0.3f);
        add(p + "ffn.down.weight", m, {inter, h}, 0.3f);
    }
    filled("dec.output_norm.weight", h, output_norm);
    // A name is enough to fake a surplus layer: with one decoder layer,
    // "dec.layers.1.norm_attn.weight" makes bind_tensors refuse the file.
    for (const std::string & name : extra) {
        filled(name, 1, 1.0f);
    }
    if (edit) {
        edit(w);
    }
}

// On failure the writer's message goes to why; on success why is left as it was. Each call fills a
// new writer, so a SmallModel can be changed and written again.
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

} // namespace funasr_nano_test
