/*
 * Turns one Geometry into three matching views of a tiny model: the keys of a file, the parsed
 * hyper-parameters, and the tensors as metadata in a ggml context. Tests pair hparams_of with
 * make_tensors to exercise binding, and use write_keys alone to exercise key reading. The three
 * must agree on every size, including the fixed subsampling factor of 8, or valid sets would be
 * refused. GoldenFile is the other source of input and opens a real converted file instead.
 */
#include "fixture.h"

#include "support/gguf_writer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace canary_test {

// Writes a set that read_hparams accepts when `g` is consistent. Tests then overwrite or remove
// single keys, so each value here is also the baseline that their expected messages quote.
void write_keys(test_support::GgufWriter & w, const Geometry & g) {
    const std::string e = "stt.canary.encoder.";
    w.set_str("general.architecture", "canary");
    w.set_u32(e + "n_layers", g.enc_layers);
    w.set_u32(e + "d_model", g.enc_d);
    w.set_u32(e + "n_heads", g.enc_heads);
    w.set_u32(e + "d_ff", g.enc_ff);
    w.set_u32(e + "conv_kernel", g.kernel);
    // Fixed rather than taken from the geometry; hparams_of repeats it and tensor_list divides the
    // mel bands by it, so the three change together.
    w.set_u32(e + "subsampling_factor", 8);
    w.set_u32(e + "subsampling_channels", g.channels);
    w.set_u32(e + "pos_emb_max_len", 5000);
    const std::string d = "stt.canary.decoder.";
    w.set_u32(d + "n_layers", g.dec_layers);
    w.set_u32(d + "d_model", g.dec_d);
    w.set_u32(d + "n_heads", g.dec_heads);
    w.set_u32(d + "d_ff", g.dec_ff);
    w.set_u32(d + "max_position", g.positions);
    w.set_u32(d + "vocab_size", g.vocab);
    w.set_str(d + "activation", "relu");
    w.set_bool(d + "encoder_decoder_proj", g.proj);
    w.set_str("stt.canary.tokenizer.prompt_format", "canary2");
    // The three special ids must lie inside the vocabulary, so a geometry with fewer than 5 tokens
    // would make this set invalid.
    w.set_i32("stt.canary.special.startoftranscript_id", 4);
    w.set_i32("stt.canary.special.endoftext_id", 3);
    w.set_i32("stt.canary.special.pad_id", 2);
    const std::string f = "stt.frontend.";
    w.set_str(f + "type", "mel");
    w.set_u32(f + "num_mels", g.mels);
    w.set_u32(f + "sample_rate", 16000);
    // The transform length has to be a power of two, so 512 holds the window of 400 samples. At 16
    // kHz that window is 25 ms and the hop of 160 samples is 10 ms.
    w.set_u32(f + "n_fft", 512);
    w.set_u32(f + "win_length", 400);
    w.set_u32(f + "hop_length", 160);
    w.set_str(f + "window", "hann");
    w.set_str(f + "normalize", "per_feature");
    w.set_f32(f + "dither", 0.0f);
    w.set_f32(f + "pre_emphasis", 0.97f);
    w.set_f32(f + "f_min", 0.0f);
    w.set_f32(f + "f_max", 8000.0f);
}

// Fills the fields directly, without going through a file, so binding can be tested apart from key
// reading. Fields not set here, such as the special ids and the front end's settings, keep the
// defaults of HParams.
murmex::canary::HParams hparams_of(const Geometry & g) {
    murmex::canary::HParams hp;
    hp.enc_n_layers = g.enc_layers;
    hp.enc_d_model = g.enc_d;
    hp.enc_n_heads = g.enc_heads;
    hp.enc_d_ff = g.enc_ff;
    hp.conv_kernel = g.kernel;
    hp.subsampling_factor = 8;
    hp.subsampling_channels = g.channels;
    hp.num_mels = g.mels;
    hp.dec_n_layers = g.dec_layers;
    hp.dec_d_model = g.dec_d;
    hp.dec_n_heads = g.dec_heads;
    hp.dec_d_ff = g.dec_ff;
    hp.vocab_size = g.vocab;
    hp.max_position = g.positions;
    hp.encoder_decoder_proj = g.proj;
    return hp;
}

namespace {

using Shape = std::vector<int64_t>;

// Names and shapes of a complete model. Shapes are in ggml order, with the fastest-moving
// dimension first, so a matrix from `a` inputs to `b` outputs is written {a, b}.
std::vector<std::pair<std::string, Shape>> tensor_list(const Geometry & g) {
    const int64_t e = g.enc_d, c = g.channels, dd = g.dec_d;
    std::vector<std::pair<std::string, Shape>> list;
    // Convolutions 0, 2 and 5 have 3 by 3 kernels with a single input channel per filter; 3 and 6
    // are 1 by 1 and mix all channels. The gaps in the numbering are part of the tensor names.
    for (const char * conv : {"0", "2", "5"}) {
        list.push_back({std::string("enc.pre_encode.conv.") + conv + ".weight", {3, 3, 1, c}});
    }
    for (const char * conv : {"3", "6"}) {
        list.push_back({std::string("enc.pre_encode.conv.") + conv + ".weight", {1, 1, c, c}});
    }
    for (const char * conv : {"0", "2", "3", "5", "6"}) {
        list.push_back({std::string("enc.pre_encode.conv.") + conv + ".bias", {c}});
    }
    // The flattened input is channels times the mel bands left after subsampling: 4 * (128 / 8) =
    // 64 by default. The division is integral, so a mel count that is not a multiple of 8 is
    // rounded down.
    list.push_back({"enc.pre_encode.out.weight", {c * (g.mels / 8), e}});
    list.push_back({"enc.pre_encode.out.bias", {e}});
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            list.push_back({p + n + ".weight", {e}});
            list.push_back({p + n + ".bias", {e}});
        }
        for (const char * ff : {"ff1", "ff2"}) {
            list.push_back({p + ff + ".linear1.weight", {e, g.enc_ff}});
            list.push_back({p + ff + ".linear1.bias", {g.enc_ff}});
            list.push_back({p + ff + ".linear2.weight", {g.enc_ff, e}});
            list.push_back({p + ff + ".linear2.bias", {e}});
        }
        for (const char * a : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            list.push_back({p + "attn." + a + ".weight", {e, e}});
            list.push_back({p + "attn." + a + ".bias", {e}});
        }
        // Unlike the four projections above, the positional one has a weight but no bias.
        list.push_back({p + "attn.linear_pos.weight", {e, e}});
        // One row per head, each as wide as a head: a width of 16 with 2 heads gives {8, 2}, and
        // 48 gives {24, 2}.
        list.push_back({p + "attn.pos_bias_u", {e / g.enc_heads, g.enc_heads}});
        list.push_back({p + "attn.pos_bias_v", {e / g.enc_heads, g.enc_heads}});
        // The first pointwise convolution doubles the channels, yet the depthwise one after it
        // takes `e` again, so the tensors in between differ in width on purpose.
        list.push_back({p + "conv.pointwise1.weight", {1, e, 2 * e}});
        list.push_back({p + "conv.pointwise1.bias", {2 * e}});
        list.push_back({p + "conv.depthwise.weight", {g.kernel, 1, e}});
        list.push_back({p + "conv.depthwise.bias", {e}});
        list.push_back({p + "conv.pointwise2.weight", {1, e, e}});
        list.push_back({p + "conv.pointwise2.bias", {e}});
        for (const char * bn : {"weight", "bias", "running_mean", "running_var"}) {
            list.push_back({p + "conv.bn." + bn, {e}});
        }
    }
    // Present only when the geometry asks for it, as a map from encoder width to decoder width.
    if (g.proj) {
        list.push_back({"enc.proj.weight", {e, dd}});
        list.push_back({"enc.proj.bias", {dd}});
    }
    list.push_back({"dec.embed.token.weight", {dd, g.vocab}});
    list.push_back({"dec.embed.pos_enc", {dd, g.positions}});
    list.push_back({"dec.embed.norm.weight", {dd}});
    list.push_back({"dec.embed.norm.bias", {dd}});
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.layer." + std::to_string(i) + ".";
        for (const char * n : {"norm1", "norm2", "norm3"}) {
            list.push_back({p + n + ".weight", {dd}});
            list.push_back({p + n + ".bias", {dd}});
        }
        // All attention matrices are square in the decoder width, those of the cross attention
        // included. That is why an encoder of another width needs the projection.
        for (const char * a : {"self_attn", "cross_attn"}) {
            for (const char * m : {"q", "k", "v", "o"}) {
                list.push_back({p + a + "." + m + ".weight", {dd, dd}});
                list.push_back({p + a + "." + m + ".bias", {dd}});
            }
        }
        list.push_back({p + "ffn.up.weight", {dd, g.dec_ff}});
        list.push_back({p + "ffn.up.bias", {g.dec_ff}});
        list.push_back({p + "ffn.down.weight", {g.dec_ff, dd}});
        list.push_back({p + "ffn.down.bias", {dd}});
    }
    list.push_back({"dec.norm.weight", {dd}});
    list.push_back({"dec.norm.bias", {dd}});
    // The output head has a matrix of its own beside the token embedding of the same shape.
    list.push_back({"dec.head.weight", {dd, g.vocab}});
    list.push_back({"dec.head.bias", {g.vocab}});
    return list;
}

} // namespace

// Edits are matched by exact name, and one that matches nothing is ignored silently: a misspelt
// name in a test leaves the set complete.
Context make_tensors(const Geometry & g, const TensorEdit & edit) {
    const auto list = tensor_list(g);
    // The last flag is no_alloc, so the context needs room for tensor headers only. The default
    // geometry lists 85 tensors, which with the 8 spare ones makes 93 headers.
    ggml_init_params params{(list.size() + 8) * ggml_tensor_overhead(), nullptr, true};
    Context ctx(ggml_init(params));
    // Name and shape are copied out of the constant list, so an edit can replace `ne` for this one
    // tensor.
    for (auto [name, ne] : list) {
        if (std::find(edit.omit.begin(), edit.omit.end(), name) != edit.omit.end()) {
            continue;
        }
        if (name == edit.reshaped) {
            ne = edit.ne;
        }
        const ggml_type type = name == edit.retyped ? edit.type : GGML_TYPE_F32;
        ggml_tensor * t = ggml_new_tensor(ctx.get(), type, static_cast<int>(ne.size()), ne.data());
        // ggml copies the name into the tensor, so the string may go away with the loop. Binding
        // finds tensors by this name.
        ggml_set_name(t, name.c_str());
    }
    return ctx;
}

// With no_alloc set, gguf reads the header and creates a ggml context of tensor metadata in
// `tensors`. If the file cannot be opened the constructor does not throw and `gguf` is null, which
// tests must check first.
GoldenFile::GoldenFile(const std::string & name) {
    const std::string path = std::string(CANARY_GOLDEN_DIR) + "/" + name;
    gguf = gguf_init_from_file(path.c_str(), {true, &tensors});
}

// The tensor context is separate from the gguf one and belongs to this object, so both are freed.
// Both calls accept null, so an object whose file failed to open can be destroyed too.
GoldenFile::~GoldenFile() {
    gguf_free(gguf);
    ggml_free(tensors);
}

} // namespace canary_test
