// The converted Moonshine and Silero files, read back with ggml's GGUF reader: every key the loaders read,
// every tensor's name, shape and type, and the quantised payloads against the F32 file.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "gguf_file.h"

namespace model_tests {
namespace {

// Checks converted model files against what the loaders need. Each parameterised test opens one
// GGUF file, compares its keys with fixed values, then builds a table of TensorSpec entries and
// hands it to expect_tensors, which compares names, shapes and types. The Moonshine table is sized
// from keys in the file under test, so the key checks are what tie those shapes to the known
// geometry. A tensor's Kind decides both which types a loader tolerates and which single type a
// given file must hold. The last test loads payloads from three files and bounds the rounding
// error of the smaller types.
enum class Kind { Vector, Conv, Matrix };

struct TensorSpec {
    std::string name;
    // Trailing dimensions of 1 may be left out: expect_tensors reads {288} as 288 x 1 x 1 x 1.
    std::vector<int64_t> shape; // ggml order, innermost first
    Kind kind;
};

// What the loaders accept: every vector F32, convolutions F32 or F16, matrices any of the listed types.
bool accepted(Kind kind, ggml_type type) {
    switch (kind) {
    case Kind::Vector:
        return type == GGML_TYPE_F32;
    case Kind::Conv:
        return type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
    case Kind::Matrix:
        for (ggml_type t :
             {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
              GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
            if (t == type) {
                return true;
            }
        }
    }
    // Reached by a Matrix whose type is not in the list, since that case leaves the switch without
    // returning.
    return false;
}

// What each file type stores: F32 everywhere, or the file's type for matrices with F16 convolutions.
ggml_type stored(Kind kind, ggml_type file_type) {
    // In a Q8_0 file this gives F32 for vectors, F16 for convolutions and Q8_0 for matrices; in an
    // F32 file the kind makes no difference.
    if (kind == Kind::Vector || file_type == GGML_TYPE_F32) {
        return GGML_TYPE_F32;
    }
    return kind == Kind::Conv ? GGML_TYPE_F16 : file_type;
}

// The equal count together with a hit for every listed name rules out extra tensors, as long as
// the table names no tensor twice.
void expect_tensors(const GgufFile & file, const std::vector<TensorSpec> & specs, ggml_type file_type) {
    gguf_context * g = file.gguf();
    EXPECT_EQ(gguf_get_n_tensors(g), static_cast<int64_t>(specs.size())) << "tensors beyond the table";
    for (const TensorSpec & spec : specs) {
        SCOPED_TRACE(spec.name);
        const int64_t id = gguf_find_tensor(g, spec.name.c_str());
        // A fatal failure leaves only this function, so the remaining specs go unchecked while the
        // calling test carries on. It has to be fatal because a negative id must not reach the
        // lookups below.
        ASSERT_GE(id, 0) << "missing tensor";
        const int64_t * ne = gguf_get_tensor_ne(g, id);
        for (size_t dim = 0; dim < GGML_MAX_DIMS; ++dim) {
            EXPECT_EQ(ne[dim], dim < spec.shape.size() ? spec.shape[dim] : 1) << "dimension " << dim;
        }
        const ggml_type type = gguf_get_tensor_type(g, id);
        EXPECT_TRUE(accepted(spec.kind, type)) << ggml_type_name(type);
        // Stricter than the line above: a Q4_0 matrix in a Q8_0 file would pass the loader's list
        // and still fail here.
        EXPECT_EQ(type, stored(spec.kind, file_type)) << ggml_type_name(type);
    }
}

// The pattern must hold exactly one %d and no other conversion, because it goes to snprintf as the
// format. Names longer than 127 characters would be cut. "enc.blocks.%d.attn." with layer 3 gives
// "enc.blocks.3.attn.".
std::string layer_name(const char * pattern, int layer) {
    char name[128];
    std::snprintf(name, sizeof name, pattern, layer);
    return name;
}

// The id serves twice, as the stem of the file name and as the expected stt.variant. One heads
// value and one ffn value cover both encoder and decoder.
struct MoonshineGeometry {
    const char * id;
    uint32_t d, encoder_layers, decoder_layers, heads, ffn;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failing parameter prints as raw bytes.
void PrintTo(const MoonshineGeometry & geometry, std::ostream * os) {
    *os << geometry.id;
}

constexpr MoonshineGeometry kMoonshine[] = {
    {"moonshine-tiny", 288, 6, 6, 8, 1152},
    {"moonshine-base", 416, 8, 8, 8, 1664},
};

// The name is the file name's suffix and the type is what expect_tensors wants for matrices. Tests
// pick entries by index, so a new row also needs its index in the Values list of the Moonshine
// instantiation.
constexpr struct {
    const char * name;
    ggml_type type;
} kMoonshineTypes[] = {{"F32", GGML_TYPE_F32}, {"F16", GGML_TYPE_F16}, {"Q8_0", GGML_TYPE_Q8_0}};

std::filesystem::path model_path(const std::string & id, const char * type) {
    return converted_models_dir() / (id + "-" + type + ".gguf");
}

// The Moonshine tensor table, sized from the file's own keys.
std::vector<TensorSpec> moonshine_tensors(const GgufFile & f) {
    const int64_t d = f.u32("stt.moonshine.encoder.d_model");
    const int64_t fe = f.u32("stt.moonshine.encoder.ffn_dim");
    const int64_t fd = f.u32("stt.moonshine.decoder.ffn_dim");
    const int64_t vocab = f.u32("stt.moonshine.decoder.vocab_size");
    const auto c = f.int_array("stt.moonshine.conv_stem.channels", GGUF_TYPE_UINT32);
    const auto k = f.int_array("stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32);
    // The entries are indexed below, so a missing or short array has to stop here. The empty table
    // then makes the tensor count fail as well.
    if (c.size() != 3 || k.size() != 3) {
        ADD_FAILURE() << "conv stem arrays need 3 entries";
        return {};
    }
    // Convolution shapes read kernel, input channels, output channels. With the tiny file's keys
    // they are {127, 1, 288}, {7, 288, 576} and {3, 576, 288}. The first convolution has no bias,
    // and no separate output projection is listed, in line with the tied word embeddings the test
    // requires.
    std::vector<TensorSpec> t = {
        {"enc.conv.0.weight", {k[0], 1, c[0]}, Kind::Conv},
        {"enc.conv.1.weight", {k[1], c[0], c[1]}, Kind::Conv},
        {"enc.conv.1.bias", {c[1]}, Kind::Vector},
        {"enc.conv.2.weight", {k[2], c[1], c[2]}, Kind::Conv},
        {"enc.conv.2.bias", {c[2]}, Kind::Vector},
        {"enc.conv.norm.weight", {d}, Kind::Vector},
        {"enc.conv.norm.bias", {d}, Kind::Vector},
        {"enc.final_norm.weight", {d}, Kind::Vector},
        {"dec.token_embd.weight", {d, vocab}, Kind::Matrix},
        {"dec.final_norm.weight", {d}, Kind::Vector},
    };
    // Each encoder layer adds 10 tensors and each decoder layer 15 to the 10 above, so tiny comes
    // to 10 + 60 + 90 = 160. A missing layer key reads as 0 and adds none.
    for (int i = 0; i < static_cast<int>(f.u32("stt.moonshine.encoder.n_layers")); ++i) {
        for (const char * n : {"norm_attn", "norm_ffn"}) {
            t.push_back({layer_name("enc.blocks.%d.", i) + n + ".weight", {d}, Kind::Vector});
        }
        for (const char * n : {"q", "k", "v", "out"}) {
            t.push_back({layer_name("enc.blocks.%d.attn.", i) + n + ".weight", {d, d}, Kind::Matrix});
        }
        // With the innermost dimension first, a matrix reads input width, then output width: fc1
        // widens d to fe and fc2 brings it back.
        t.push_back({layer_name("enc.blocks.%d.ffn.fc1.weight", i), {d, fe}, Kind::Matrix});
        t.push_back({layer_name("enc.blocks.%d.ffn.fc1.bias", i), {fe}, Kind::Vector});
        t.push_back({layer_name("enc.blocks.%d.ffn.fc2.weight", i), {fe, d}, Kind::Matrix});
        t.push_back({layer_name("enc.blocks.%d.ffn.fc2.bias", i), {d}, Kind::Vector});
    }
    for (int i = 0; i < static_cast<int>(f.u32("stt.moonshine.decoder.n_layers")); ++i) {
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) {
            t.push_back({layer_name("dec.blocks.%d.", i) + n + ".weight", {d}, Kind::Vector});
        }
        for (const char * group : {"self_attn", "cross_attn"}) {
            for (const char * n : {"q", "k", "v", "out"}) {
                t.push_back(
                    {layer_name("dec.blocks.%d.", i) + group + "." + n + ".weight", {d, d}, Kind::Matrix});
            }
        }
        // The decoder's fc1 puts out twice the width fc2 takes in, as a gated feed-forward does
        // when one half scales the other. For tiny, fc1 is {288, 2304} and fc2 is {1152, 288}.
        t.push_back({layer_name("dec.blocks.%d.ffn.fc1.weight", i), {d, 2 * fd}, Kind::Matrix});
        t.push_back({layer_name("dec.blocks.%d.ffn.fc1.bias", i), {2 * fd}, Kind::Vector});
        t.push_back({layer_name("dec.blocks.%d.ffn.fc2.weight", i), {fd, d}, Kind::Matrix});
        t.push_back({layer_name("dec.blocks.%d.ffn.fc2.bias", i), {d}, Kind::Vector});
    }
    return t;
}

using MoonshineParam = std::tuple<MoonshineGeometry, int>;

class MoonshineFile : public ::testing::TestWithParam<MoonshineParam> {};

TEST_P(MoonshineFile, KeysPassTheLoaderChecksAndTensorsMatchTheTable) {
    const auto & [geometry, type_index] = GetParam();
    const auto & type = kMoonshineTypes[type_index];
    const auto path = model_path(geometry.id, type.name);
    // Names, shapes and types come from the file's header, so the payloads stay unread.
    GgufFile f(path, false);
    // Must be fatal: the accessors hand the GGUF pointer on without checking it for null.
    ASSERT_TRUE(f.ok()) << "cannot read " << path << "; scripts/fetch-models makes it";

    EXPECT_EQ(f.string("general.architecture"), "moonshine");
    EXPECT_EQ(f.string("stt.variant"), geometry.id);
    EXPECT_EQ(f.string_array("general.languages"), std::vector<std::string>{"en"});

    const uint32_t d = f.u32("stt.moonshine.encoder.d_model");
    EXPECT_EQ(d, geometry.d);
    EXPECT_EQ(f.u32("stt.moonshine.decoder.d_model"), d);
    EXPECT_EQ(f.u32("stt.moonshine.encoder.n_layers"), geometry.encoder_layers);
    EXPECT_EQ(f.u32("stt.moonshine.decoder.n_layers"), geometry.decoder_layers);
    for (const char * side : {"encoder", "decoder"}) {
        const std::string p = std::string("stt.moonshine.") + side;
        // The joined string is a temporary that lives until the end of the full expression, long
        // enough for the lookup.
        EXPECT_EQ(f.u32((p + ".n_heads").c_str()), geometry.heads);
        EXPECT_EQ(f.u32((p + ".n_kv_heads").c_str()), geometry.heads);
        EXPECT_EQ(f.u32((p + ".ffn_dim").c_str()), geometry.ffn);
    }
    EXPECT_EQ(f.string("stt.moonshine.encoder.activation"), "gelu");
    EXPECT_EQ(f.string("stt.moonshine.decoder.activation"), "silu");
    EXPECT_EQ(f.u32("stt.moonshine.decoder.vocab_size"), 32768u);
    EXPECT_EQ(f.u32("stt.moonshine.decoder.max_position_embeddings"), 194u);
    EXPECT_TRUE(f.boolean("stt.moonshine.decoder.tie_word_embeddings"));
    EXPECT_FALSE(f.boolean("stt.moonshine.attention_bias"));
    EXPECT_EQ(f.u32("stt.moonshine.bos_token_id"), 1u);
    EXPECT_EQ(f.u32("stt.moonshine.eos_token_id"), 2u);
    EXPECT_EQ(f.u32("stt.moonshine.decoder_start_token_id"), 1u);
    // No exact value is required of the padding id, only that it falls inside the vocabulary.
    EXPECT_LT(f.u32("stt.moonshine.pad_token_id"), 32768u);
    EXPECT_FLOAT_EQ(f.f32("stt.moonshine.rope_theta"), 10000.0f);
    // Both sizes rotate 32 dimensions of each head.
    const float factor = f.f32("stt.moonshine.partial_rotary_factor");
    EXPECT_GT(factor, 0.0f);
    EXPECT_LE(factor, 1.0f);
    // The product is cut to an integer and rounded down to even. Tiny has 288 / 8 = 36 dimensions
    // per head, so a factor of 0.9 gives 32.4, then 32. Base has 52, where 0.62 gives 32.24, then
    // 32.
    EXPECT_EQ(static_cast<int>(static_cast<float>(d / geometry.heads) * factor) & ~1, 32);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(f.int_array("stt.moonshine.conv_stem.channels", GGUF_TYPE_UINT32),
              (std::vector<int64_t>{d, 2 * d, d}));
    EXPECT_EQ(f.int_array("stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32),
              (std::vector<int64_t>{127, 7, 3}));
    // Together the strides reduce 64 * 3 * 2 = 384 samples to one encoder step, which is 24 ms at
    // 16000 Hz.
    EXPECT_EQ(f.int_array("stt.moonshine.conv_stem.strides", GGUF_TYPE_UINT32),
              (std::vector<int64_t>{64, 3, 2}));
    EXPECT_EQ(f.u32("stt.moonshine.conv_stem.groupnorm_num_groups"), 1u);
    EXPECT_NEAR(f.f32("stt.moonshine.conv_stem.groupnorm_eps"), 1e-5f, 1e-9f);
    EXPECT_EQ(f.string("stt.frontend.type"), "raw");
    EXPECT_EQ(f.u32("stt.frontend.sample_rate"), 16000u);
    for (const char * flag :
         {"stt.capability.lang_detect", "stt.capability.translate", "stt.capability.timestamps"}) {
        EXPECT_FALSE(f.boolean(flag)) << flag;
    }
    // The key checks above do not stop the test, so with a wrong key the table follows the file's
    // value and this call still reports whether the tensors agree with it.
    expect_tensors(f, moonshine_tensors(f), type.type);
}

TEST_P(MoonshineFile, CarriesTheSentencePieceVocabulary) {
    const auto & [geometry, type_index] = GetParam();
    GgufFile f(model_path(geometry.id, kMoonshineTypes[type_index].name), false);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.string("tokenizer.ggml.model"), "bpe");
    const auto pieces = f.string_array("tokenizer.ggml.tokens");
    const auto types = f.int_array("tokenizer.ggml.token_type", GGUF_TYPE_INT32);
    // The sizes are checked fatally because fixed ids are indexed below, in both arrays.
    ASSERT_EQ(pieces.size(), 32768u);
    ASSERT_EQ(types.size(), pieces.size());
    EXPECT_EQ(f.integer("tokenizer.ggml.unknown_token_id"), 0);
    EXPECT_EQ(f.integer("tokenizer.ggml.bos_token_id"), 1);
    EXPECT_EQ(f.integer("tokenizer.ggml.eos_token_id"), 2);
    EXPECT_EQ(pieces[0], "<unk>");
    EXPECT_EQ(types[0], 2);
    EXPECT_EQ(pieces[1], "<s>");
    EXPECT_EQ(pieces[2], "</s>");
    EXPECT_EQ(types[2], 3);
    // Id 13 is 3 + 0x0A, which fits byte pieces that start right after the three special ones.
    EXPECT_EQ(pieces[13], "<0x0A>");
    EXPECT_EQ(types[13], 6);
    // Ids the reference transcript of the test sentence decodes through.
    EXPECT_EQ(pieces[450], "\u2581The");
    // U+2581 is the mark SentencePiece writes for the space before a word.
    EXPECT_EQ(pieces[4996], "\u2581quick");
    EXPECT_EQ(pieces[17354], "\u2581brown");
    // The vocabulary carries 32000 pieces; the ids past them are control placeholders.
    EXPECT_EQ(pieces[31999].find("placeholder"), std::string::npos);
    EXPECT_EQ(types[31999], 1);
    for (size_t id = 32000; id < pieces.size(); ++id) {
        // Fatal, so a wrong type across the range reports one id instead of up to 768.
        ASSERT_EQ(types[id], 3) << id;
    }
    // Sorting brings equal pieces side by side, which is what adjacent_find needs. It works on a
    // copy because the position in pieces is the token id.
    std::vector<std::string> sorted = pieces;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a piece occurs twice";
}

// Two geometries times three type indices give six runs of each MoonshineFile test.
INSTANTIATE_TEST_SUITE_P(Converted, MoonshineFile,
                         ::testing::Combine(::testing::ValuesIn(kMoonshine), ::testing::Values(0, 1, 2)),
                         [](const ::testing::TestParamInfo<MoonshineParam> & info) {
                             std::string name = std::string(std::get<0>(info.param).id) + "_" +
                                                kMoonshineTypes[std::get<1>(info.param)].name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the run appears as moonshine_tiny_Q8_0.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

class SileroFile : public ::testing::TestWithParam<const char *> {};

TEST_P(SileroFile, KeysPassTheLoaderChecksAndTensorsMatchTheTable) {
    const std::string id = GetParam();
    const auto path = model_path(id, "F32");
    GgufFile f(path, false);
    ASSERT_TRUE(f.ok()) << "cannot read " << path << "; scripts/fetch-models makes it";
    EXPECT_EQ(f.string("general.architecture"), "silero_vad");
    EXPECT_EQ(f.string("stt.variant"), id);
    EXPECT_EQ(f.u32("stt.frontend.sample_rate"), 16000u);
    const int64_t n_fft = f.u32("stt.frontend.n_fft");
    EXPECT_EQ(n_fft, 256);
    EXPECT_EQ(f.u32("stt.frontend.hop_length"), 128u);
    EXPECT_EQ(f.u32("stt.vad.frame_samples"), 512u);
    EXPECT_EQ(f.u32("stt.silero_vad.context_samples"), 64u);
    EXPECT_EQ(f.u32("stt.silero_vad.reflect_pad"), 64u);
    const int64_t h = f.u32("stt.silero_vad.lstm_hidden");
    EXPECT_EQ(h, 128);
    const auto channels = f.int_array("stt.silero_vad.encoder_channels", GGUF_TYPE_INT32);
    const auto strides = f.int_array("stt.silero_vad.encoder_strides", GGUF_TYPE_INT32);
    // Fatal because the table indexes channels up to 4 and the loop below divides by each stride.
    ASSERT_EQ(channels, (std::vector<int64_t>{129, 128, 64, 64, 128}));
    ASSERT_EQ(strides, (std::vector<int64_t>{1, 2, 2, 1}));
    // The encoder ends on one time step: the window of 64 + 512 + 64 samples gives 4 STFT frames.
    int64_t steps = (64 + 512 + 64 - n_fft) / 128 + 1;
    for (int64_t s : strides) {
        // This is the output length of a convolution with kernel 3 and one sample of padding on
        // each side, the same as dividing by the stride and rounding up. The steps go 4, 4, 2, 1,
        // 1.
        steps = (steps - 1) / s + 1;
    }
    EXPECT_EQ(steps, 1);

    // The basis has two rows, real and imaginary, for each of the 256 / 2 + 1 = 129 bins, so 258
    // in all; 129 is also the encoder's first channel count. Every entry here is marked Vector,
    // convolutions included, because that kind admits nothing but F32.
    std::vector<TensorSpec> specs = {{"frontend.stft_basis", {n_fft, 2 * (n_fft / 2 + 1)}, Kind::Vector}};
    for (int i = 0; i < 4; ++i) {
        specs.push_back(
            {layer_name("enc.%d.conv.weight", i), {3, channels[i], channels[i + 1]}, Kind::Vector});
        specs.push_back({layer_name("enc.%d.conv.bias", i), {channels[i + 1]}, Kind::Vector});
    }
    // The factor 4 stacks the LSTM's three gates and its cell candidate in one tensor, 4 * 128 =
    // 512 rows. The input side takes the encoder's last channel count.
    specs.push_back({"lstm.weight_ih", {channels[4], 4 * h}, Kind::Vector});
    specs.push_back({"lstm.weight_hh", {h, 4 * h}, Kind::Vector});
    specs.push_back({"lstm.bias_ih", {4 * h}, Kind::Vector});
    specs.push_back({"lstm.bias_hh", {4 * h}, Kind::Vector});
    specs.push_back({"head.weight", {h}, Kind::Vector});
    specs.push_back({"head.bias", {1}, Kind::Vector});
    expect_tensors(f, specs, GGML_TYPE_F32);
}

INSTANTIATE_TEST_SUITE_P(Converted, SileroFile, ::testing::Values("silero-vad-v6.2", "silero-vad-v5.1.2"),
                         [](const ::testing::TestParamInfo<const char *> & info) {
                             std::string name = info.param;
                             // Dots need replacing as well as dashes: silero-vad-v5.1.2 becomes
                             // silero_vad_v5_1_2.
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return c == '-' || c == '.'; }, '_');
                             return name;
                         });

// The F16 and Q8_0 payloads, decoded by ggml, stay within their rounding of the F32 values.
TEST(QuantisedMoonshine, DecodesWithinRoundingOfTheF32File) {
    // The payloads must be loaded here, or tensor_values would return nothing.
    GgufFile f32(model_path("moonshine-tiny", "F32"), true);
    GgufFile f16(model_path("moonshine-tiny", "F16"), true);
    GgufFile q8(model_path("moonshine-tiny", "Q8_0"), true);
    ASSERT_TRUE(f32.ok() && f16.ok() && q8.ok());
    for (const char * name : {"dec.token_embd.weight", "enc.blocks.0.attn.q.weight",
                              "dec.blocks.5.ffn.fc1.weight", "enc.conv.1.weight"}) {
        SCOPED_TRACE(name);
        const auto exact = f32.tensor_values(name);
        const auto half = f16.tensor_values(name);
        const auto quant = q8.tensor_values(name);
        // Without this, a tensor absent from all three files would give three empty vectors and
        // pass.
        ASSERT_FALSE(exact.empty());
        ASSERT_EQ(half.size(), exact.size());
        ASSERT_EQ(quant.size(), exact.size());
        for (size_t i = 0; i < exact.size(); ++i) {
            // F16 keeps 11 significant bits, so rounding is off by at most 1/2048 of the value;
            // the bound allows twice that. The constant covers values near zero, where F16 steps
            // are a fixed 6e-8 or so and a relative bound would be too tight.
            ASSERT_NEAR(half[i], exact[i], std::fabs(exact[i]) / 1024.0f + 1e-7f) << i;
        }
        const bool conv = std::strcmp(name, "enc.conv.1.weight") == 0; // stored F16 in the Q8_0 file
        // Q8_0 keeps one scale for each run of 32 values, so the error bound has to be worked out
        // per run. Rows of 288 are 9 whole runs, which keeps these blocks in step with ggml's, and
        // none of the four tensors leaves a remainder.
        for (size_t block = 0; block < exact.size() / 32; ++block) {
            float amax = 0.0f;
            for (size_t j = 0; j < 32; ++j) {
                amax = std::max(amax, std::fabs(exact[block * 32 + j]));
            }
            for (size_t j = 0; j < 32; ++j) {
                const size_t i = block * 32 + j;
                // The scale is amax / 127 and rounding to the nearest step costs half of it. The
                // scale itself is held as F16, which can add about 127 / 2048 = 0.06 of a step, so
                // 0.6 covers both. With amax 0.254 the step is 0.002 and the bound 0.0012. The
                // small constant keeps the bound above zero for an all-zero block.
                const float bound =
                    conv ? std::fabs(exact[i]) / 1024.0f + 1e-7f : 0.6f * amax / 127.0f + 1e-9f;
                ASSERT_NEAR(quant[i], exact[i], bound) << i;
            }
        }
    }
}

} // namespace
} // namespace model_tests
