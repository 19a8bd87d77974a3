/*
 * Writes a complete but tiny Voxtral GGUF file for the tests. The fill step takes metadata,
 * tokenizer and tensor shapes from the same fields of the fixture, so they agree with each other
 * unless a test edits or omits something. It adds keys first, then the vocabulary, then seeded
 * random tensors, and runs the test's edit last so that it can override what came before. The
 * write step does this on a fresh writer and saves the result, usually under a path from the
 * temporary path helper.
 */
#include "small_model.h"

#include "support/gguf_writer.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

namespace voxtral_test {
namespace {

// The position in this list is the token id. The ids written further down rely on it: 1 for the
// start token, 2 as the default end token and 7 for the audio token. New entries belong at the
// end, and even there they shift the ids of the byte pieces.
const std::vector<std::string> & specials() {
    static const std::vector<std::string> s = {"<unk>",   "<s>",           "</s>",         "[INST]",
                                               "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"};
    return s;
}

// The byte-level alphabet: printable bytes stand for themselves, the others for U+0100 onwards.
std::vector<std::string> byte_pieces() {
    std::vector<std::string> out;
    // The next free code point for a byte that cannot stand for itself. Byte 0 gets U+0100, and
    // the space, byte 32, gets U+0120 because all 33 bytes from 0 to 32 are remapped.
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        // The gaps are 0 to 32, 127 to 160 and 173, the soft hyphen: 68 bytes, so the code points
        // end at U+0143.
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        const int cp = printable ? b : next++;
        std::string piece;
        if (cp < 0x80) {
            piece.push_back(static_cast<char>(cp));
        } else {
            // Two UTF-8 bytes are enough, since no code point here reaches 0x800. U+0120 becomes
            // C4 A0.
            piece.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            piece.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        out.push_back(piece);
    }
    return out;
}

} // namespace

// 8 special tokens, 256 byte pieces and the one merged piece make 265. This must equal the length
// of the piece list built in the fill step, because the embedding and output tensors are sized by
// it.
int SmallModel::vocab() const {
    return static_cast<int>(specials().size()) + 256 + 1;
}

void SmallModel::fill(test_support::GgufWriter & w) const {
    const auto u = [](int v) { return static_cast<uint32_t>(v); };
    w.set_str("general.architecture", "voxtral");
    const std::string e = "stt.voxtral.encoder.";
    w.set_u32(e + "n_layers", u(enc_layers));
    w.set_u32(e + "d_model", u(d));
    w.set_u32(e + "n_heads", u(enc_heads));
    // Integer division: the width has to be a multiple of the head count, as in 8 / 2 = 4.
    w.set_u32(e + "head_dim", u(d / enc_heads));
    w.set_u32(e + "ffn_dim", u(ffn));
    w.set_u32(e + "num_mel_bins", u(mels));
    w.set_u32(e + "max_source_positions", u(positions));
    w.set_str(e + "activation", "gelu");
    w.set_u32("stt.voxtral.projector.downsample_factor", u(downsample));
    // The projector takes several encoder positions side by side, 8 * 4 = 32 values here, which is
    // also the input width of its first tensor. 1500 positions / 4 give the 375 audio tokens of a
    // window.
    w.set_u32("stt.voxtral.projector.input_dim", u(d * downsample));
    w.set_str("stt.voxtral.projector.hidden_act", "gelu");
    const std::string dec = "stt.voxtral.decoder.";
    w.set_u32(dec + "n_layers", u(dec_layers));
    w.set_u32(dec + "hidden_size", u(h));
    w.set_u32(dec + "intermediate_size", u(inter));
    w.set_u32(dec + "n_heads", u(heads));
    w.set_u32(dec + "n_kv_heads", u(kv_heads));
    w.set_u32(dec + "head_dim", u(head_dim));
    w.set_str(dec + "hidden_act", "silu");
    w.set_f32(dec + "rms_norm_eps", 1e-5f);
    w.set_f32(dec + "rope_theta", 10000.0f);
    w.set_u32(dec + "max_position_embeddings", u(max_pos));
    w.set_u32(dec + "vocab_size", u(vocab()));
    // The index of [AUDIO] in the list of special tokens.
    w.set_u32("stt.voxtral.audio_token_id", 7);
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
    if (nb_max_frames > 0) {
        w.set_u32("stt.frontend.nb_max_frames", u(nb_max_frames));
    }

    std::vector<std::string> pieces = specials();
    for (const std::string & p : byte_pieces()) {
        pieces.push_back(p);
    }
    // The piece that the single merge rule produces from "l" and "a". It comes last, with id 8 +
    // 256 = 264.
    pieces.push_back("la");
    // GGUF token types: 1 is a normal token and 3 a control token. Only the special tokens at the
    // front become control tokens.
    std::vector<int32_t> types(pieces.size(), 1);
    std::fill_n(types.begin(), specials().size(), 3);
    w.set_str("tokenizer.ggml.model", "gpt2");
    w.set_str("tokenizer.ggml.pre", "tekken");
    w.set_strings("tokenizer.ggml.tokens", pieces);
    w.set_array("tokenizer.ggml.token_type", std::span<const int32_t>(types));
    w.set_strings("tokenizer.ggml.merges", {"l a"});
    w.set_u32("tokenizer.ggml.bos_token_id", 1);
    // A negative value leaves the key out, for a file that names no end token.
    if (eos >= 0) {
        w.set_u32("tokenizer.ggml.eos_token_id", u(eos));
    }

    // The seed advances only when a tensor is really added. The same fixture therefore gives the
    // same weights every time, but omitting a tensor also changes the values of those after it.
    uint64_t seed = 1;
    const auto add = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        if (std::find(omit.begin(), omit.end(), name) == omit.end()) {
            w.add_random_tensor(name, type, std::move(ne), seed++, scale);
        }
    };
    const ggml_type f32 = GGML_TYPE_F32;
    // Shapes are in ggml order, with the fastest-running dimension first: kernel width 3, then
    // input channels, then output channels. For the matrices below, this puts the input width
    // before the output width.
    add("enc.conv.0.weight", f32, {3, mels, d}, 0.3f);
    add("enc.conv.0.bias", f32, {d}, 0.1f);
    add("enc.conv.1.weight", f32, {3, d, d}, 0.3f);
    add("enc.conv.1.bias", f32, {d}, 0.1f);
    add("enc.pos_emb.weight", f32, {d, positions}, 0.5f);
    add("enc.ln_post.weight", f32, {d}, 1.0f);
    add("enc.ln_post.bias", f32, {d}, 0.1f);
    for (int i = 0; i < enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        add(b + "norm_attn.weight", f32, {d}, 1.0f);
        add(b + "norm_attn.bias", f32, {d}, 0.1f);
        add(b + "attn.q.weight", f32, {d, d}, 0.4f);
        add(b + "attn.q.bias", f32, {d}, 0.1f);
        // The key projection has no bias, unlike query, value and output.
        add(b + "attn.k.weight", f32, {d, d}, 0.4f);
        add(b + "attn.v.weight", f32, {d, d}, 0.4f);
        add(b + "attn.v.bias", f32, {d}, 0.1f);
        add(b + "attn.out.weight", f32, {d, d}, 0.4f);
        add(b + "attn.out.bias", f32, {d}, 0.1f);
        add(b + "norm_ffn.weight", f32, {d}, 1.0f);
        add(b + "norm_ffn.bias", f32, {d}, 0.1f);
        add(b + "ffn.fc1.weight", f32, {d, ffn}, 0.4f);
        add(b + "ffn.fc1.bias", f32, {ffn}, 0.1f);
        add(b + "ffn.fc2.weight", f32, {ffn, d}, 0.3f);
        add(b + "ffn.fc2.bias", f32, {d}, 0.1f);
    }
    const int v = vocab();
    add("proj.linear_1.weight", f32, {d * downsample, h}, 0.3f);
    add("proj.linear_2.weight", f32, {h, h}, 0.3f);
    add("dec.token_embd.weight", f32, {h, v}, 0.5f);
    // With scale 0 every logit is equal, so the choice of token no longer depends on the random
    // weights.
    add("dec.output.weight", f32, {h, v}, zero_head ? 0.0f : 0.5f);
    for (int i = 0; i < dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        add(b + "norm_attn.weight", f32, {h}, 1.0f);
        add(b + "norm_ffn.weight", f32, {h}, 1.0f);
        add(b + "attn.q.weight", f32, {h, heads * head_dim}, 0.4f);
        // Keys and values have fewer heads than queries: 1 * 8 = 8 outputs against 2 * 8 = 16, so
        // by default both query heads share one key and value head.
        add(b + "attn.k.weight", f32, {h, kv_heads * head_dim}, 0.4f);
        add(b + "attn.v.weight", f32, {h, kv_heads * head_dim}, 0.4f);
        add(b + "attn.o.weight", f32, {heads * head_dim, h}, 0.4f);
        // The gate and up matrices take their types from separate fields, so one feed-forward
        // block can mix two types.
        add(b + "ffn.gate.weight", gate_type, {h, inter}, 0.4f);
        add(b + "ffn.up.weight", up_type, {h, inter}, 0.4f);
        add(b + "ffn.down.weight", f32, {inter, h}, 0.3f);
    }
    add("dec.output_norm.weight", f32, {h}, 1.0f);
    if (edit) {
        edit(w);
    }
}

// Returns false and puts the writer's error in the reason argument; on success the reason is left
// as it was.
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

// Only makes up a name and creates nothing on disk, so the caller writes the file and removes it.
// The counter gives two calls with the same name different paths.
std::string temp_path(const std::string & name) {
    // Test processes run side by side: the process id keeps their files apart.
    static int serial = 0;
    const std::string file =
        "voxtral_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + "_" + name;
    return (std::filesystem::temp_directory_path() / (file + ".gguf")).string();
}

} // namespace voxtral_test
