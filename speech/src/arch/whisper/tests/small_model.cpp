/*
 * Writes a tiny Whisper model with random weights to a GGUF file, so tests can load one without a
 * download. The fields of SmallModel set the sizes, and write() turns them into metadata, then a
 * byte-level vocabulary, then tensors, all gathered in one writer. The omit, shapes and types
 * fields alter single tensors by name, and the edit hook can change the writer just before the
 * file is saved. Seeds are handed out in order, so the same fields give the same weights.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>
#include <cstdio>

namespace whisper_test {
namespace {

// The printable character GPT-2's byte-level vocabulary uses for byte b (ASCII only here).
std::string byte_piece(int b) {
    // The caller passes only 0x20 to 0x7E, and in that range the space is the one byte that does
    // not stand for itself.
    if (b == ' ') {
        return "\xc4\xa0"; // U+0120
    }
    return std::string(1, static_cast<char>(b));
}

} // namespace

// Returns false and puts the writer's error in why if the file cannot be written; on success why
// is left alone.
bool SmallModel::write(const std::string & path, std::string & why) const {
    test_support::GgufWriter w;
    const auto u32 = [&](const char * key, int v) { w.set_u32(key, static_cast<uint32_t>(v)); };
    w.set_str("general.architecture", "whisper");
    u32("stt.whisper.encoder.n_layers", enc_layers);
    u32("stt.whisper.encoder.d_model", d);
    u32("stt.whisper.encoder.n_heads", heads);
    u32("stt.whisper.encoder.ffn_dim", ffn);
    u32("stt.whisper.encoder.num_mel_bins", mels);
    u32("stt.whisper.encoder.max_source_positions", source_positions);
    w.set_str("stt.whisper.encoder.activation", "gelu");
    u32("stt.whisper.decoder.n_layers", dec_layers);
    u32("stt.whisper.decoder.d_model", d);
    u32("stt.whisper.decoder.n_heads", heads);
    u32("stt.whisper.decoder.ffn_dim", ffn);
    u32("stt.whisper.decoder.max_target_positions", target_positions);
    u32("stt.whisper.decoder.vocab_size", vocab);
    w.set_str("stt.whisper.decoder.activation", "gelu");
    u32("stt.whisper.decoder_start_token_id", small_sot);
    u32("stt.whisper.no_timestamps_token_id", small_no_timestamps);
    u32("stt.whisper.transcribe_token_id", small_transcribe);
    u32("stt.whisper.translate_token_id", small_translate);
    u32("stt.whisper.prev_sot_token_id", small_prev);
    const std::vector<int32_t> suppress = {1, 2};
    // Id 0 is the space piece, so neither a blank nor the end token can open a transcript.
    const std::vector<int32_t> begin_suppress = {0, small_eot};
    w.set_array("stt.whisper.suppress_tokens", suppress);
    w.set_array("stt.whisper.begin_suppress_tokens", begin_suppress);
    w.set_str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    w.set_str("stt.frontend.window", "hann_periodic");
    w.set_str("stt.frontend.normalize", "whisper_logmel");
    // The encoder's second convolution halves the frames, so each source position needs two frames
    // of 160 samples. 50 positions would make 100 frames and 16000 samples, one second.
    u32("stt.frontend.n_samples", 2 * source_positions * 160);
    u32("stt.frontend.nb_max_frames", 2 * source_positions);
    w.set_bool("stt.capability.lang_detect", true);
    w.set_bool("stt.capability.translate", true);
    w.set_strings("general.languages", {"en", "de"});

    std::vector<std::string> pieces;
    // A piece's place in this list is its id, and the small_ constants have to match it: 95 byte
    // pieces take 0 to 94, "ab" is 95, and the special tokens start at 96, which puts
    // <|startofprev|> at 103.
    for (int b = 0x20; b <= 0x7E; ++b) {
        pieces.push_back(byte_piece(b));
    }
    pieces.push_back("ab");
    const char * specials[] = {"<|endoftext|>", "<|startoftranscript|>", "<|en|>",        "<|de|>",
                               "<|translate|>", "<|transcribe|>",        "<|startoflm|>", "<|startofprev|>",
                               "<|nospeech|>",  "<|notimestamps|>"};
    // Sized before the special tokens are added, so type 1, a normal token, covers just the bytes
    // and "ab". The later resize gives everything after them type 3, a control token.
    std::vector<int32_t> types_list(pieces.size(), 1);
    for (const char * s : specials) {
        pieces.emplace_back(s);
    }
    // Timestamps fill the ids that are left. With a vocab of 128 they run from <|0.00|> at 106 to
    // <|0.42|> at 127.
    for (int i = 0; static_cast<int>(pieces.size()) < vocab; ++i) {
        char t[32];
        std::snprintf(t, sizeof t, "<|%.2f|>", i * 0.02);
        pieces.emplace_back(t);
    }
    // Changes the list only when vocab is too small for the pieces above, which are then cut off
    // at the end.
    pieces.resize(static_cast<size_t>(vocab));
    types_list.resize(pieces.size(), 3);
    w.set_str("tokenizer.ggml.model", "gpt2");
    w.set_strings("tokenizer.ggml.tokens", pieces);
    w.set_array("tokenizer.ggml.token_type", types_list);
    // The only merge, so any other text splits into one token per character and tests can count
    // tokens by hand.
    w.set_strings("tokenizer.ggml.merges", {"a b"});
    u32("tokenizer.ggml.eos_token_id", small_eot);

    uint64_t seed = 7;
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        // An omitted tensor returns before the seed is advanced, so the tensors after it get other
        // random values than in the full model. A changed shape or type does not shift the seeds.
        if (std::find(omit.begin(), omit.end(), name) != omit.end()) {
            return;
        }
        if (const auto it = shapes.find(name); it != shapes.end()) {
            ne = it->second;
        }
        if (const auto it = types.find(name); it != types.end()) {
            type = it->second;
        }
        w.add_random_tensor(name, type, ne, seed++, scale);
    };
    // Only the attention, feed-forward and token embedding weights follow matrix_type; the rest
    // default to F32.
    const ggml_type m = matrix_type, v = GGML_TYPE_F32;
    const int64_t D = d, F = ffn, M = mels;
    // 201 is the number of frequency bins of a 400-point FFT, 400 / 2 + 1. Dimensions are in ggml
    // order, with the row length first.
    add("frontend.mel_filterbank", v, {201, M}, 0.01f);
    add("frontend.window", v, {400}, 1.0f);
    add("enc.conv.0.weight", GGML_TYPE_F32, {3, M, D}, 0.2f);
    add("enc.conv.0.bias", v, {D}, 0.1f);
    add("enc.conv.1.weight", GGML_TYPE_F32, {3, D, D}, 0.2f);
    add("enc.conv.1.bias", v, {D}, 0.1f);
    add("enc.pos_emb.weight", v, {D, source_positions}, 0.5f);
    add("enc.final_norm.weight", v, {D}, 1.0f);
    add("enc.final_norm.bias", v, {D}, 0.1f);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_attn", "norm_ffn"}) {
            add(p + n + ".weight", v, {D}, 1.0f);
            add(p + n + ".bias", v, {D}, 0.1f);
        }
        for (const char * r : {"q", "k", "v", "out"}) {
            add(p + "attn." + r + ".weight", m, {D, D}, 0.3f);
        }
        // The key projection has no bias in Whisper, so "k" is missing from this list and from the
        // decoder's.
        for (const char * r : {"q", "v", "out"}) {
            add(p + "attn." + r + ".bias", v, {D}, 0.1f);
        }
        add(p + "ffn.fc1.weight", m, {D, F}, 0.3f);
        add(p + "ffn.fc1.bias", v, {F}, 0.1f);
        add(p + "ffn.fc2.weight", m, {F, D}, 0.3f);
        add(p + "ffn.fc2.bias", v, {D}, 0.1f);
    }
    // No separate output matrix follows, because Whisper reuses the token embedding to compute its
    // logits.
    add("dec.token_embd.weight", m, {D, vocab}, 1.0f);
    add("dec.pos_emb.weight", v, {D, target_positions}, 0.5f);
    add("dec.final_norm.weight", v, {D}, 1.0f);
    add("dec.final_norm.bias", v, {D}, 0.1f);
    for (int i = 0; i < dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) {
            add(p + n + ".weight", v, {D}, 1.0f);
            add(p + n + ".bias", v, {D}, 0.1f);
        }
        for (const char * a : {"self_attn", "cross_attn"}) {
            for (const char * r : {"q", "k", "v", "out"}) {
                add(p + a + "." + r + ".weight", m, {D, D}, 0.3f);
            }
            for (const char * r : {"q", "v", "out"}) {
                add(p + a + "." + r + ".bias", v, {D}, 0.1f);
            }
        }
        add(p + "ffn.fc1.weight", m, {D, F}, 0.3f);
        add(p + "ffn.fc1.bias", v, {F}, 0.1f);
        add(p + "ffn.fc2.weight", m, {F, D}, 0.3f);
        add(p + "ffn.fc2.bias", v, {D}, 0.1f);
    }
    // Runs after all metadata and tensors are in place, so a test can override anything set above.
    if (edit) {
        edit(w);
    }
    const auto written = w.write(path);
    if (!written) {
        why = written.error();
    }
    return written.has_value();
}

} // namespace whisper_test
