/*
 * Turns a Whisper GGUF file into the records of the older single-file format and lays those
 * records out as bytes. `legacy_from_gguf` reads the header fields, the vocabulary and the
 * filterbank, and copies each tensor's payload unconverted under the name that `older_name` finds
 * for it. `LegacyFile::bytes` then serialises whatever the records hold, without checking that
 * they agree, so a caller can alter them between the two steps. `write_bytes` puts the result on
 * disk.
 */
#include "legacy_writer.h"

#include <ggml.h>
#include <gguf.h>

#include <cstring>
#include <fstream>
#include <utility>

namespace whisper_test {
namespace {

// Appends the value in the host's byte order. The width written is that of the deduced type, so
// callers cast sizes to a 32-bit type first; a bare `size_t` would shift everything after it.
template <typename T> void put(std::string & out, T value) {
    char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    out.append(b, sizeof(T));
}

// Names outside the blocks, matched as a whole.
const std::pair<const char *, const char *> stem_names[] = {
    {"enc.pos_emb.weight", "encoder.positional_embedding"},
    {"enc.conv.0.weight", "encoder.conv1.weight"},
    {"enc.conv.0.bias", "encoder.conv1.bias"},
    {"enc.conv.1.weight", "encoder.conv2.weight"},
    {"enc.conv.1.bias", "encoder.conv2.bias"},
    {"enc.final_norm.weight", "encoder.ln_post.weight"},
    {"enc.final_norm.bias", "encoder.ln_post.bias"},
    {"dec.pos_emb.weight", "decoder.positional_embedding"},
    {"dec.token_embd.weight", "decoder.token_embedding.weight"},
    {"dec.final_norm.weight", "decoder.ln.weight"},
    {"dec.final_norm.bias", "decoder.ln.bias"},
};

// Prefixes of what follows the block number. Encoder and decoder self-attention share the same
// older names, because the side is already given in front of the block number. The closing dot
// makes a match end at a whole name part.
const std::pair<const char *, const char *> block_parts[] = {
    {"norm_attn.", "attn_ln."},
    {"norm_self.", "attn_ln."},
    {"attn.q.", "attn.query."},
    {"attn.k.", "attn.key."},
    {"attn.v.", "attn.value."},
    {"attn.out.", "attn.out."},
    {"self_attn.q.", "attn.query."},
    {"self_attn.k.", "attn.key."},
    {"self_attn.v.", "attn.value."},
    {"self_attn.out.", "attn.out."},
    {"norm_cross.", "cross_attn_ln."},
    {"cross_attn.q.", "cross_attn.query."},
    {"cross_attn.k.", "cross_attn.key."},
    {"cross_attn.v.", "cross_attn.value."},
    {"cross_attn.out.", "cross_attn.out."},
    {"norm_ffn.", "mlp_ln."},
    {"ffn.fc1.", "mlp.0."},
    {"ffn.fc2.", "mlp.2."},
};

// Whole names are tried first, then block names are taken apart and rebuilt:
// "dec.blocks.0.self_attn.q.weight" gives side "decoder", index "0" and tail "self_attn.q.weight",
// and becomes "decoder.blocks.0.attn.query.weight". An empty result means that there is no older
// name.
std::string older_name(const std::string & ours) {
    for (const auto & [a, b] : stem_names) {
        if (ours == a) {
            return b;
        }
    }
    const size_t blocks = ours.find(".blocks.");
    if (blocks == std::string::npos) {
        return {};
    }
    const std::string side = ours.substr(0, blocks) == "enc" ? "encoder" : "decoder";
    // 8 is the length of ".blocks.", so the search starts at the block number and finds the dot
    // after it, however many digits the number has.
    const size_t index_end = ours.find('.', blocks + 8);
    const std::string index = ours.substr(blocks + 8, index_end - blocks - 8);
    const std::string tail = ours.substr(index_end + 1);
    for (const auto & [a, b] : block_parts) {
        // True only when the tail begins with `a`, so "self_attn.q." is not taken for "attn.q.".
        if (tail.rfind(a, 0) == 0) {
            return side + ".blocks." + index + "." + b + tail.substr(std::strlen(a));
        }
    }
    return {};
}

// A missing key gives 0 and no error, so it shows up as a zero in the header. A key that is
// present must be stored as u32.
int32_t key_u32(const gguf_context * g, const char * key) {
    const int64_t id = gguf_find_key(g, key);
    return id < 0 ? 0 : static_cast<int32_t>(gguf_get_val_u32(g, id));
}

} // namespace

std::string LegacyFile::bytes() const {
    std::string out;
    put<uint32_t>(out, 0x67676d6c);
    for (const int32_t h : header) {
        put(out, h);
    }
    put(out, filter_n_mel);
    put(out, filter_n_fft);
    // No length is written for the filterbank: it has to follow from the two counts before it.
    // Changing one of them alone makes the file contradict itself.
    out.append(reinterpret_cast<const char *>(filterbank.data()), filterbank.size() * sizeof(float));
    put(out, static_cast<int32_t>(vocab.size()));
    for (const std::string & piece : vocab) {
        put(out, static_cast<uint32_t>(piece.size()));
        out.append(piece);
    }
    for (const LegacyTensor & t : tensors) {
        // A record is the number of dimensions, the name length and the type, then the dimensions,
        // the name and the payload. Nothing gives the payload's size or the number of records, so
        // the list simply runs to the end of the file.
        put(out, static_cast<int32_t>(t.ne.size()));
        put(out, static_cast<int32_t>(t.name.size()));
        put(out, t.type);
        for (const int32_t n : t.ne) {
            put(out, n);
        }
        out.append(t.name);
        out.append(reinterpret_cast<const char *>(t.bytes.data()), t.bytes.size());
    }
    return out;
}

bool legacy_from_gguf(const std::string & gguf_path, int n_pieces, LegacyFile & out, std::string & why) {
    ggml_context * data = nullptr;
    // With `no_alloc` false and a context pointer, the tensor data is read into `data`, which is
    // then owned here along with `g`.
    gguf_context * g = gguf_init_from_file(gguf_path.c_str(), {false, &data});
    if (g == nullptr) {
        why = "cannot read " + gguf_path;
        return false;
    }
    out = LegacyFile{};
    const int32_t d = key_u32(g, "stt.whisper.encoder.d_model");
    // Positions matter: this array is copied over the header as it stands and needs the same
    // eleven entries.
    const int32_t fields[11] = {
        key_u32(g, "stt.whisper.decoder.vocab_size"),
        key_u32(g, "stt.whisper.encoder.max_source_positions"),
        d,
        key_u32(g, "stt.whisper.encoder.n_heads"),
        key_u32(g, "stt.whisper.encoder.n_layers"),
        key_u32(g, "stt.whisper.decoder.max_target_positions"),
        key_u32(g, "stt.whisper.decoder.d_model"),
        key_u32(g, "stt.whisper.decoder.n_heads"),
        key_u32(g, "stt.whisper.decoder.n_layers"),
        key_u32(g, "stt.whisper.encoder.num_mel_bins"),
        1,
    };
    std::memcpy(out.header, fields, sizeof fields);
    const int64_t tokens = gguf_find_key(g, "tokenizer.ggml.tokens");
    // Takes at most `n_pieces` pieces, fewer when the file has fewer, and none when the token key
    // is absent.
    for (int i = 0; tokens >= 0 && i < n_pieces && static_cast<size_t>(i) < gguf_get_arr_n(g, tokens); ++i) {
        out.vocab.emplace_back(gguf_get_arr_str(g, tokens, static_cast<size_t>(i)));
    }
    bool ok = true;
    for (int64_t i = 0; i < gguf_get_n_tensors(g) && ok; ++i) {
        const std::string name = gguf_get_tensor_name(g, i);
        const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
        const auto * p = static_cast<const uint8_t *>(t->data);
        if (name == "frontend.mel_filterbank") {
            // ggml puts the fastest-varying dimension first, so `ne[0]` is the number of frequency
            // bins and `ne[1]` the number of mel bands.
            out.filter_n_fft = static_cast<int32_t>(t->ne[0]);
            out.filter_n_mel = static_cast<int32_t>(t->ne[1]);
            const auto * f = reinterpret_cast<const float *>(p);
            out.filterbank.assign(f, f + ggml_nelements(t));
            continue;
        }
        // The older records have no place for the window, so it is left out and not treated as an
        // unknown name.
        if (name == "frontend.window") {
            continue;
        }
        LegacyTensor lt;
        lt.name = older_name(name);
        if (lt.name.empty()) {
            why = "no older name for " + name;
            ok = false;
            break;
        }
        lt.type = static_cast<int32_t>(t->type);
        // The convolution biases become two-dimensional: 32 values are written as [1, 32] over the
        // same bytes.
        if (name == "enc.conv.0.bias" || name == "enc.conv.1.bias") {
            lt.ne = {1, static_cast<int32_t>(t->ne[0])};
        } else {
            for (int k = 0; k < ggml_n_dims(t); ++k) {
                lt.ne.push_back(static_cast<int32_t>(t->ne[k]));
            }
        }
        // Copies the payload, because the source memory goes away with `data` below. This is also
        // why an unknown name breaks out of the loop instead of returning: both contexts are
        // released on that path too.
        lt.bytes.assign(p, p + ggml_nbytes(t));
        out.tensors.push_back(std::move(lt));
    }
    gguf_free(g);
    ggml_free(data);
    return ok;
}

// A path that cannot be opened leaves the stream failed; the write then does nothing and the
// result is false.
bool write_bytes(const std::string & path, const std::string & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

} // namespace whisper_test
