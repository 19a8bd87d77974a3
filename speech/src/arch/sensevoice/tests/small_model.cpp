/*
 * Writes a complete tiny model file: metadata keys first, then the tokenizer arrays, then tensors
 * whose shapes come from the same geometry fields, so keys and tensors agree unless a caller makes
 * them differ. The vocabulary from pieces() also sets the output size of the CTC head. Geometry
 * and front-end keys can be dropped through omit_keys, and the edit callback runs last, just
 * before the file is written.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>

namespace sensevoice_test {

// The position in this list is the token id: 0 and 1 are blank and unknown, 2 to 11 the ten tags,
// words start at 12. write() hard-codes these positions for the token types and the unknown id, so
// a new tag also needs a new loop bound there.
std::vector<std::string> SmallModel::pieces() {
    std::vector<std::string> p = {"<blank>",    "<unk>",       "<|zh|>",      "<|en|>",
                                  "<|yue|>",    "<|ja|>",      "<|ko|>",      "<|nospeech|>",
                                  "<|Speech|>", "<|NEUTRAL|>", "<|withitn|>", "<|woitn|>"};
    for (const char * w : {"hello", "world", "a",   "b",   "c",   "the", "is",  "it", "on", "of",
                           "to",    "and",   "in",  "we",  "he",  "she", "go",  "up", "no", "yes",
                           "one",   "two",   "cat", "dog", "sun", "sea", "red", "day"}) {
        // The three bytes are U+2581 in UTF-8, the SentencePiece mark for the start of a word.
        p.push_back(std::string("\xe2\x96\x81") + w);
    }
    return p;
}

bool SmallModel::write(const std::string & path, std::string & why) const {
    test_support::GgufWriter w;
    // Matches the full key, prefix included. Keys set directly on the writer, such as the
    // architecture and the tokenizer entries, do not consult this list.
    const auto skip = [&](const std::string & key) {
        return std::find(omit_keys.begin(), omit_keys.end(), key) != omit_keys.end();
    };
    const auto u32 = [&](const std::string & key, int value) {
        if (!skip(key)) {
            // A negative field wraps here: -1 is stored as 4294967295.
            w.set_u32(key, static_cast<uint32_t>(value));
        }
    };
    const auto str = [&](const std::string & key, const char * value) {
        if (!skip(key)) {
            w.set_str(key, value);
        }
    };
    w.set_str("general.architecture", "sensevoice");
    const std::string e = "stt.sensevoice.encoder.";
    u32(e + "n_blocks", n_blocks);
    u32(e + "tp_blocks", tp_blocks);
    u32(e + "d_model", d);
    // Not computed from the front end: the default 56 is num_mels 8 times lfr_m 7, so a change to
    // one of them needs a matching change to the others.
    u32(e + "d_input", d_input);
    u32(e + "n_heads", heads);
    u32(e + "d_ff", ff);
    u32(e + "kernel_size", kernel);
    u32(e + "sanm_shift", 0);
    str(e + "attention_type", "sanm");
    const std::string s = "stt.sensevoice.special.";
    // The numbers are rows of enc.embed.weight, which is written below with 16 rows, so the
    // highest usable row is 15.
    const std::pair<const char *, int> specials[] = {{"lang_auto", 0},      {"lang_zh", 3},  {"lang_en", 4},
                                                     {"lang_yue", 7},       {"lang_ja", 11}, {"lang_ko", 12},
                                                     {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15}};
    for (const auto & [name, row] : specials) {
        u32(s + name, row);
    }
    const std::string f = "stt.frontend.";
    str(f + "type", "kaldi_fbank_lfr");
    u32(f + "num_mels", num_mels);
    u32(f + "sample_rate", 16000);
    u32(f + "n_fft", 512);
    u32(f + "win_length", win);
    u32(f + "hop_length", hop);
    str(f + "window", "hamming");
    str(f + "normalize", "per_feature");
    str(f + "fbank_style", "kaldi_htk");
    if (!skip(f + "dither")) {
        w.set_f32(f + "dither", 0.0f);
    }
    u32(f + "lfr_m", lfr_m);
    u32(f + "lfr_n", lfr_n);

    const std::vector<std::string> vocab = pieces();
    // Type 1 marks a normal token; blank and unknown keep it too, since the loop starts at 2.
    std::vector<int32_t> types(vocab.size(), 1);
    for (size_t i = 2; i < 12; ++i) {
        types[i] = 3; // control
    }
    w.set_str("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", vocab);
    w.set_array("tokenizer.ggml.token_type", types);
    w.set_i32("tokenizer.ggml.unknown_token_id", 1);

    // Each random tensor takes the next seed, so equal settings give equal weights. Adding or
    // moving an add() call changes every random tensor after it; fill() uses no seed.
    uint64_t seed = 1;
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        w.add_random_tensor(name, type, ne, seed++, scale);
    };
    const auto fill = [&](const std::string & name, int64_t n, float value) {
        w.add_tensor(name, GGML_TYPE_F32, {n}, std::vector<float>(static_cast<size_t>(n), value));
    };
    const int64_t V = static_cast<int64_t>(vocab.size());
    const ggml_type m = matrix_type, v = GGML_TYPE_F32;
    add("frontend.cmvn.shift", v, {d_input}, 1.0f);
    fill("frontend.cmvn.scale", d_input, 0.5f);
    add("enc.embed.weight", v, {d_input, 16}, 1.0f);
    // width is the layer's input size and differs from d only in the first block. Query, key and
    // value share one matrix, so the defaults give 56 by 96 there and 32 by 96 elsewhere.
    const auto layer = [&](const std::string & p, int64_t width) {
        fill(p + ".norm_attn.weight", width, 1.0f);
        add(p + ".norm_attn.bias", v, {width}, 0.1f);
        add(p + ".attn.qkv.weight", m, {width, 3 * d}, 0.3f);
        add(p + ".attn.qkv.bias", v, {3 * d}, 0.1f);
        add(p + ".attn.out.weight", m, {d, d}, 0.3f);
        add(p + ".attn.out.bias", v, {d}, 0.1f);
        add(p + ".attn.fsmn.weight", v, {kernel, 1, d}, 0.3f);
        fill(p + ".norm_ffn.weight", d, 1.0f);
        add(p + ".norm_ffn.bias", v, {d}, 0.1f);
        add(p + ".ffn.fc1.weight", m, {d, ff}, 0.3f);
        add(p + ".ffn.fc1.bias", v, {ff}, 0.1f);
        add(p + ".ffn.fc2.weight", m, {ff, d}, 0.3f);
        add(p + ".ffn.fc2.bias", v, {d}, 0.1f);
    };
    layer("enc.encoders0.0", d_input);
    // n_blocks counts the encoders0 block as well, so 3 writes enc.encoders.0 and enc.encoders.1.
    for (int i = 0; i + 1 < n_blocks; ++i) {
        layer("enc.encoders." + std::to_string(i), d);
    }
    fill("enc.after_norm.weight", d, 1.0f);
    fill("enc.after_norm.bias", d, 0.0f);
    for (int i = 0; i < tp_blocks; ++i) {
        layer("enc.tp_encoders." + std::to_string(i), d);
    }
    fill("enc.tp_norm.weight", d, 1.0f);
    fill("enc.tp_norm.bias", d, 0.0f);
    add("ctc.head.weight", m, {d, V}, 0.5f);
    add("ctc.head.bias", v, {V}, 0.1f);
    if (edit) {
        edit(w);
    }
    const auto written = w.write(path);
    if (!written) {
        why = written.error();
    }
    return written.has_value();
}

} // namespace sensevoice_test
