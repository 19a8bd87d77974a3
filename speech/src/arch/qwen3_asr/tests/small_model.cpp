/*
 * Builds a complete model file from a handful of geometry fields. `write` creates a writer, lets
 * `fill` put in the metadata, the vocabulary from `pieces` and the tensors, then saves it.
 * Metadata and tensor shapes come from the same fields, so they agree until `edit`, `omit` or
 * `retyped` breaks that on purpose. Random tensors take consecutive seeds, so equal fields give
 * equal weights. The order of the vocabulary must match the token id constants in the header.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>
#include <utility>

namespace qwen3_asr_test {

// A piece's index is its token id: "<|audio_start|>" stands at 8 and "<asr_text>" at 11, as the
// constants expect. Inserting or moving a piece shifts the ids after it.
std::vector<std::string> SmallModel::pieces() const {
    std::vector<std::string> p = {"A",
                                  "B",
                                  "<|im_start|>",
                                  "<|im_end|>",
                                  "\xC4\x8A",
                                  "system",
                                  "user",
                                  "assistant",
                                  "<|audio_start|>",
                                  "<|audio_end|>",
                                  "<|audio_pad|>",
                                  "<asr_text>",
                                  "\xC4\xA0",
                                  "l",
                                  "a",
                                  "n"};
    // An omitted piece is renamed in place, "<|im_end|>" becoming "omitted<|im_end|>", so the ids
    // of the others stay as they are.
    for (std::string & piece : p) {
        if (std::find(omit_pieces.begin(), omit_pieces.end(), piece) != omit_pieces.end()) {
            std::string renamed = "omitted";
            renamed += piece;
            piece = std::move(renamed);
        }
    }
    // Fillers carry their own id: a vocabulary of 32 adds "w16" to "w31".
    for (int i = static_cast<int>(p.size()); i < vocab; ++i) {
        p.push_back(std::string("w").append(std::to_string(i)));
    }
    // Only has an effect for a `vocab` below 16, where it cuts off the last fixed pieces.
    p.resize(static_cast<size_t>(vocab));
    return p;
}

void SmallModel::fill(test_support::GgufWriter & w) const {
    const auto u = [](int v) { return static_cast<uint32_t>(v); };
    w.set_str("general.architecture", "qwen3_asr");
    const std::string e = "stt.qwen3_asr.encoder.";
    w.set_u32(e + "n_layers", u(enc_layers));
    w.set_u32(e + "d_model", u(d));
    w.set_u32(e + "n_heads", u(enc_heads));
    w.set_u32(e + "ffn_dim", u(enc_ffn));
    w.set_u32(e + "num_mel_bins", u(mels));
    w.set_u32(e + "downsample_hidden", u(downsample));
    w.set_u32(e + "output_dim", u(h));
    w.set_u32(e + "max_source_positions", 13);
    w.set_u32(e + "n_window", u(n_window));
    w.set_u32(e + "n_window_infer", 800);
    w.set_u32(e + "conv_chunksize", 500);
    w.set_str(e + "activation", "gelu");
    const std::string dd = "stt.qwen3_asr.decoder.";
    w.set_u32(dd + "n_layers", u(dec_layers));
    w.set_u32(dd + "hidden_size", u(h));
    w.set_u32(dd + "intermediate_size", u(inter));
    w.set_u32(dd + "n_heads", u(dec_heads));
    w.set_u32(dd + "n_kv_heads", u(kv_heads));
    w.set_u32(dd + "head_dim", u(head_dim));
    w.set_str(dd + "hidden_act", "silu");
    w.set_f32(dd + "rms_norm_eps", 1e-6f);
    w.set_f32(dd + "rope_theta", 1000000.0f);
    // The three sections always add up to half the head size. For `head_dim` 8, h and w get 8 / 6
    // = 1 each and t gets 4 - 2 = 2.
    w.set_u32(dd + "rope_mrope_section_t", u(head_dim / 2 - 2 * (head_dim / 6)));
    w.set_u32(dd + "rope_mrope_section_h", u(head_dim / 6));
    w.set_u32(dd + "rope_mrope_section_w", u(head_dim / 6));
    w.set_u32(dd + "max_position_embeddings", u(max_positions));
    w.set_u32(dd + "vocab_size", u(vocab));
    // Written from the constants, not looked up in `pieces`, so both must be kept in step.
    w.set_u32("stt.qwen3_asr.audio_token_id", id_audio);
    w.set_u32("stt.qwen3_asr.audio_start_token_id", id_audio_start);
    w.set_u32("stt.qwen3_asr.audio_end_token_id", id_audio_end);
    w.set_str("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", u(mels));
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 400);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_str("stt.frontend.window", "hann_periodic");
    w.set_str("stt.frontend.normalize", "per_utterance");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.0f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);

    w.set_str("tokenizer.ggml.model", "gpt2");
    w.set_strings("tokenizer.ggml.tokens", pieces());
    w.set_strings("tokenizer.ggml.merges", {"A B"});
    w.set_u32("tokenizer.ggml.eos_token_id", u(eos));

    uint64_t seed = 1;
    // Adds a seeded random tensor unless its name is in `omit`. A retyped tensor keeps its shape
    // and changes only its type. The seed advances only for tensors actually added, so omitting
    // one also changes the values of the random tensors after it.
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        w.add_random_tensor(name, name == retyped ? retyped_as : type, std::move(ne), seed++, scale);
    };
    // Adds a constant vector for a norm weight. It uses no seed, so omitting one leaves the random
    // tensors unchanged.
    const auto ones = [&](const std::string & name, int64_t n, float value) {
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        std::vector<float> v(static_cast<size_t>(n), value);
        w.add_tensor(name, name == retyped ? retyped_as : GGML_TYPE_F32, {n}, v);
    };
    const ggml_type m = matrix_type;
    // Mel bins left after three halvings that round up: 16 gives 8, 4, then 2. With 4 channels the
    // matrix after the convolutions takes 4 * 2 = 8 inputs.
    const int64_t bins = (((mels + 1) / 2 + 1) / 2 + 1) / 2;
    // Shapes follow ggml's order, fastest dimension first: kernel width and height, input
    // channels, output channels.
    add("enc.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, downsample}, 0.3f);
    add("enc.conv.0.bias", GGML_TYPE_F32, {downsample}, 0.1f);
    for (int i = 1; i < 3; ++i) {
        add("enc.conv." + std::to_string(i) + ".weight", GGML_TYPE_F32, {3, 3, downsample, downsample}, 0.3f);
        add("enc.conv." + std::to_string(i) + ".bias", GGML_TYPE_F32, {downsample}, 0.1f);
    }
    // `matrix_type` applies to the weight matrices and the token embedding; convolutions, biases
    // and norms are F32 unless retyped. Matrix shapes give the input width first, then the output
    // width.
    add("enc.conv_out.weight", m, {downsample * bins, d}, 0.2f);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        ones(p + "norm_attn.weight", d, 1.0f);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {d}, 0.1f);
        for (const char * x : {"q", "k", "v", "out"}) {
            add(p + "attn." + x + ".weight", m, {d, d}, 0.2f);
        }
        for (const char * x : {"q", "k", "v", "out"}) {
            add(p + "attn." + x + ".bias", GGML_TYPE_F32, {d}, 0.1f);
        }
        ones(p + "norm_ffn.weight", d, 1.0f);
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {d}, 0.1f);
        add(p + "ffn.fc1.weight", m, {d, enc_ffn}, 0.2f);
        add(p + "ffn.fc1.bias", GGML_TYPE_F32, {enc_ffn}, 0.1f);
        add(p + "ffn.fc2.weight", m, {enc_ffn, d}, 0.2f);
        add(p + "ffn.fc2.bias", GGML_TYPE_F32, {d}, 0.1f);
    }
    ones("enc.ln_post.weight", d, 1.0f);
    add("enc.ln_post.bias", GGML_TYPE_F32, {d}, 0.1f);
    add("enc.proj1.weight", m, {d, d}, 0.2f);
    add("enc.proj1.bias", GGML_TYPE_F32, {d}, 0.1f);
    add("enc.proj2.weight", m, {d, h}, 0.2f);
    add("enc.proj2.bias", GGML_TYPE_F32, {h}, 0.1f);
    add("dec.token_embd.weight", m, {h, vocab}, 0.5f);
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        ones(p + "norm_attn.weight", h, 1.0f);
        ones(p + "norm_ffn.weight", h, 1.0f);
        // Queries are 4 * 8 = 32 wide by default, but keys and values only 2 * 8 = 16, as two
        // query heads share each key-value head.
        add(p + "attn.q.weight", m, {h, dec_heads * head_dim}, 0.2f);
        add(p + "attn.k.weight", m, {h, kv_heads * head_dim}, 0.2f);
        add(p + "attn.v.weight", m, {h, kv_heads * head_dim}, 0.2f);
        add(p + "attn.o.weight", m, {dec_heads * head_dim, h}, 0.2f);
        ones(p + "attn.q_norm.weight", head_dim, 1.0f);
        ones(p + "attn.k_norm.weight", head_dim, 1.0f);
        add(p + "ffn.gate.weight", m, {h, inter}, 0.2f);
        add(p + "ffn.up.weight", m, {h, inter}, 0.2f);
        add(p + "ffn.down.weight", m, {inter, h}, 0.2f);
    }
    // With `output_norm` 0 the final hidden state is scaled to zero, and the output head, tied to
    // the token embedding, multiplies it to equal logits.
    ones("dec.output_norm.weight", h, output_norm);
    if (edit) {
        edit(w);
    }
}

// `why` is set only on failure, to the writer's error message.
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

} // namespace qwen3_asr_test
