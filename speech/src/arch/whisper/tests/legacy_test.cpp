// The older single-file format, on files written from our own GGUF files (tools/convert/whisper.py
// --legacy-bin for tiny.en, legacy_writer for small random models): the derived settings, the same
// logits bit for bit as the GGUF file, and damaged copies refused with their messages.

#include "arch/whisper/legacy_bin.h"
#include "graph_runner.h"
#include "legacy_writer.h"
#include "log_capture.h"
#include "model_files.h"
#include "small_model.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
using murmex_test::LogCapture;

// A small random model with a geometry the older format accepts, as GGUF and as the older file.
struct SmallPair {
    // Builds both files from one set of weights: the GGUF is written first, the older file's
    // records are derived from it with its first 96 vocabulary pieces, and those records are then
    // written out as bytes. `n_vocab` decides which geometry the loader sees: 51866 gives the
    // multilingual ids and 51864 the English ones.
    explicit SmallPair(int n_vocab) {
        SmallModel spec;
        spec.vocab = n_vocab;
        // A file of this format loads with a window of 3000 mel frames, and a window may have at
        // most twice as many frames as there are positions, so 1500 is the smallest count that
        // passes. The window_past_positions case below sets 1000 and is refused.
        spec.source_positions = 1500;
        spec.ffn = 4 * spec.d; // the older format implies it
        // Half-precision matrices are also what the nan_half_weight case relies on: it overwrites
        // two bytes and expects them to be one whole value.
        spec.matrix_type = GGML_TYPE_F16;
        gguf = dir.path() + "/small.gguf";
        bin = dir.path() + "/small.bin";
        std::string why;
        // The order matters, because each step reads what the one before it made, and `&&` stops
        // at the first failure so that `why` keeps that step's reason.
        ok = spec.write(gguf, why) && legacy_from_gguf(gguf, 96, file, why) && write_bytes(bin, file.bytes());
        EXPECT_TRUE(ok) << why;
    }
    // Both paths lie inside this directory, so a pair has to stay alive for as long as its files
    // are still to be loaded.
    murmex_test::TempDir dir;
    std::string gguf;
    std::string bin;
    LegacyFile file;
    // A constructor cannot return a failure, so tests assert this before they load either path.
    bool ok = false;
};

// A repeatable mel input without a random generator: the multiplier scatters neighbouring indices
// over 0 to 1999, which are then scaled into [-1, 1). Index 0 gives -1.0; index 1 gives 2654435761
// % 2000 = 1761, hence 0.761.
std::vector<float> test_mel(int frames, int mels) {
    std::vector<float> mel(static_cast<size_t>(frames) * mels);
    for (size_t i = 0; i < mel.size(); ++i) {
        mel[i] = static_cast<float>((i * 2654435761u) % 2000) / 1000.0f - 1.0f;
    }
    return mel;
}

// Encoder output and prompt logits of a model, as raw bytes.
std::vector<float> outputs(const wh::WhisperModel & m, const std::vector<int32_t> & prompt) {
    // Both flash switches are on, so the encoder and the decoder take the flash attention path for
    // either file.
    Runner r(m, 2, true, true);
    std::vector<float> out =
        r.encode(test_mel(wh::window_frames(m.hparams), m.hparams.num_mels), wh::window_frames(m.hparams));
    // Needs the encoder output that `encode` has just kept in the runner, and must itself come
    // before the cached decoder, which reads the cross keys and values from the cache.
    EXPECT_TRUE(r.fill_cross(m.hparams.max_target_positions, GGML_TYPE_F16));
    const std::vector<float> logits = r.decode_cached(prompt, 0, true);
    // Encoder output and logits go into one vector, so a single comparison covers both halves of
    // the model.
    out.insert(out.end(), logits.begin(), logits.end());
    return out;
}

// Compares representations rather than values: 0.0 and -0.0 count as different, and NaNs with
// equal bits count as the same. The size check has to stop the function first, or `memcmp` could
// read past the shorter vector.
void expect_same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// The written file names only 96 pieces, so the special pieces looked up here come from the
// loader. The ids run on from end-of-text: 50257, start 50258, a hundred languages from 50259 to
// 50259 + 99 = 50358, then translate 50359 and transcribe 50360, up to the first timestamp at
// 50365.
TEST(WhisperLegacy, MultilingualGeometryGetsItsSpecialIds) {
    SmallPair pair(51866);
    ASSERT_TRUE(pair.ok);
    ModelPtr model = load(pair.bin);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    EXPECT_EQ(m.variant, "whisper");
    EXPECT_EQ(m.vocab.eos_id, 50257);
    EXPECT_EQ(m.hparams.sot_token_id, 50258);
    EXPECT_EQ(m.hparams.decoder_start_token_id, 50258);
    EXPECT_EQ(m.hparams.translate_token_id, 50359);
    EXPECT_EQ(m.hparams.transcribe_token_id, 50360);
    EXPECT_EQ(m.hparams.prev_sot_token_id, 50362);
    EXPECT_EQ(m.hparams.no_timestamps_token_id, 50364);
    EXPECT_EQ(m.vocab.piece_to_id("<|0.00|>"), 50365);
    // Timestamps advance by 0.02 s for each id, so 30.00 s lies 1500 ids after 0.00 s. That is id
    // 51865, the last one in a vocabulary of 51866.
    EXPECT_EQ(m.vocab.piece_to_id("<|30.00|>"), 50365 + 1500);
    EXPECT_EQ(m.vocab.piece_to_id("<|nospeech|>"), 50363);
    EXPECT_EQ(m.vocab.piece_to_id("<|yue|>"), 50358);
    EXPECT_EQ(m.language_names.size(), 100u);
    EXPECT_EQ(m.language_token_ids.front(), 50259);
    EXPECT_EQ(m.language_token_ids.back(), 50358);
    EXPECT_EQ(m.hparams.suppress_tokens.size(), 88u);
    EXPECT_EQ(m.hparams.suppress_tokens.back(), 50363);
    EXPECT_EQ(m.hparams.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
    EXPECT_EQ(m.hparams.window, "hann_periodic");
    // The older header has no field for the feed-forward width, so the loader takes it as four
    // times the model width of 32.
    EXPECT_EQ(m.hparams.enc_ffn_dim, 4 * 32);
    EXPECT_EQ(m.capabilities.supports_language_detect, 1);
    EXPECT_TRUE(m.frontend_ready);
}

// Without language and task tokens, end-of-text and start sit one id lower than in the
// multilingual layout, and the first timestamp two lower, at 50363. The 1501 timestamps from there
// again end at the last id, 51863.
TEST(WhisperLegacy, EnglishGeometryHasNoTasksOrLanguageTokens) {
    SmallPair pair(51864);
    ASSERT_TRUE(pair.ok);
    ModelPtr model = load(pair.bin);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    EXPECT_EQ(m.variant, "whisper.en");
    EXPECT_EQ(m.vocab.eos_id, 50256);
    EXPECT_EQ(m.hparams.sot_token_id, 50257);
    EXPECT_EQ(m.hparams.no_timestamps_token_id, 50362);
    EXPECT_EQ(m.vocab.piece_to_id("<|0.00|>"), 50363);
    // Looking up a piece that the vocabulary does not have gives -1, the same value the settings
    // use for an id that is not set.
    EXPECT_EQ(m.vocab.piece_to_id("<|transcribe|>"), -1);
    EXPECT_EQ(m.hparams.transcribe_token_id, -1);
    EXPECT_EQ(m.hparams.suppress_tokens.size(), 90u);
    EXPECT_EQ(m.language_names, (std::vector<std::string>{"en"}));
    EXPECT_TRUE(m.language_token_ids.empty());
    EXPECT_EQ(m.capabilities.supports_language_detect, 0);
    EXPECT_EQ(m.capabilities.supports_translate, 0);
}

TEST(WhisperLegacy, SmallFileGivesItsGgufLogitsBitForBit) {
    SmallPair pair(51866);
    ASSERT_TRUE(pair.ok);
    ModelPtr from_gguf = load(pair.gguf);
    ModelPtr from_bin = load(pair.bin);
    ASSERT_NE(from_gguf, nullptr);
    ASSERT_NE(from_bin, nullptr);
    // Start, first language, transcribe and no-timestamps, by the ids checked in the multilingual
    // test above.
    const std::vector<int32_t> prompt = {50258, 50259, 50360, 50364};
    expect_same_bits(outputs(whisper(from_bin), prompt), outputs(whisper(from_gguf), prompt));
}

// Repeats the comparison on a real model, and is skipped when either cached file is absent. It
// also checks that the settings derived for the older file equal those the GGUF file states in its
// keys.
TEST(WhisperLegacy, TinyEnFileGivesItsGgufLogitsBitForBit) {
    std::string why;
    const std::string gguf = cached_model("whisper-tiny.en-F16.gguf", why);
    const std::string bin = cached_model("whisper-tiny.en-F16.bin", why);
    if (gguf.empty() || bin.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr from_gguf = load(gguf);
    ModelPtr from_bin = load(bin);
    ASSERT_NE(from_gguf, nullptr);
    ASSERT_NE(from_bin, nullptr);
    EXPECT_EQ(whisper(from_bin).variant, "whisper-tiny.en");
    EXPECT_EQ(whisper(from_bin).hparams.suppress_tokens, whisper(from_gguf).hparams.suppress_tokens);
    EXPECT_EQ(whisper(from_bin).hparams.no_timestamps_token_id,
              whisper(from_gguf).hparams.no_timestamps_token_id);
    // An English-only prompt has just start and no-timestamps, as there are no language or task
    // tokens to put between them.
    const std::vector<int32_t> prompt = {50257, 50362};
    expect_same_bits(outputs(whisper(from_bin), prompt), outputs(whisper(from_gguf), prompt));
}

// One way to spoil a good file, with the status and the logged text that must follow. A case
// either edits the records and leaves the byte string empty, or fills the byte string itself when
// the damage cannot be expressed as records, such as a cut in the middle of a payload.
struct Damage {
    const char * name;
    std::function<void(LegacyFile &, std::string &)> change; // on the records, then on the bytes
    murmex_status status;
    const char * message;
    int level = MURMEX_LOG_ERROR;
};

class WhisperLegacyDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(WhisperLegacyDamage, IsRefusedWithItsMessage) {
    // Static, so that the model is generated once and shared by the cases; each case therefore
    // changes a copy of the records and must leave the pair alone.
    static SmallPair pair(51866);
    ASSERT_TRUE(pair.ok);
    const Damage & d = GetParam();
    LegacyFile file = pair.file;
    std::string bytes;
    d.change(file, bytes);
    // An empty string means that the case changed only the records, which are serialised now. A
    // file of zero bytes can therefore not be expressed as a case.
    if (bytes.empty()) {
        bytes = file.bytes();
    }
    murmex_test::TempDir dir;
    const std::string path = dir.path() + "/damaged.bin";
    ASSERT_TRUE(write_bytes(path, bytes));
    LogCapture log;
    // Starts as OK so that a load which reports nothing fails the comparison below.
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load(path, &status);
    EXPECT_EQ(status, d.status);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(d.level, d.message)) << d.message;
}

// Makes a zero-filled record. The byte count is taken as given and not checked against the
// dimensions or the type, which lets a case declare a size that its payload does not have.
LegacyTensor extra(const char * name, std::vector<int32_t> ne, int32_t type, size_t nbytes) {
    LegacyTensor t;
    t.name = name;
    t.ne = std::move(ne);
    t.type = type;
    t.bytes.assign(nbytes, 0);
    return t;
}

// Overwrites the first value of the named tensor with `bits` (as many bytes as the value has).
template <typename Bits> void poke_first_value(LegacyFile & f, const char * name, Bits bits) {
    // The width of `bits` must match the stored type: 16 bits for the F16 matrices, 32 for the F32
    // bias. An unknown name changes nothing, and the case then fails because the file loads.
    for (LegacyTensor & t : f.tensors) {
        if (t.name == name) {
            std::memcpy(t.bytes.data(), &bits, sizeof bits);
        }
    }
}

// Header fields are addressed by index, in the order `legacy_from_gguf` fills them: 0 is the
// vocabulary size, 1 the source positions, 2 the encoder width. In short_header, 30 bytes hold the
// 4 leading bytes and 26 of the header's 44. The three bytes of three_extra_bytes are fewer than
// the first integer of a tensor record, and the format has no tensor count that would end the list
// before them.
const Damage damages[] = {
    {"short_header", [](LegacyFile & f, std::string & b) { b = f.bytes().substr(0, 30); },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "whisper-bin: short read on hparams"},
    {"three_extra_bytes", [](LegacyFile & f, std::string & b) { b = f.bytes() + "abc"; },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "whisper-bin: truncated tensor header (after "},
    {"q8_1", [](LegacyFile & f, std::string &) { f.tensors[3].type = 9; }, MURMEX_STATUS_GGUF_LOAD_ERROR,
     "whisper-bin: unknown ttype 9"},
    {"extra_tensor",
     [](LegacyFile & f, std::string &) {
         // Well formed, with 4 floats in 16 bytes, so that the unknown name is the only reason to
         // refuse it.
         f.tensors.push_back(extra("decoder.extra_head.weight", {4}, 0, 16));
     },
     MURMEX_STATUS_GGUF_LOAD_ERROR,
     "whisper-bin: unconsumed .bin tensor \"decoder.extra_head.weight\" — this loader does not yet support "
     "it"},
    {"duplicate_tensor", [](LegacyFile & f, std::string &) { f.tensors.push_back(f.tensors[2]); },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "in .bin"},
    {"overflowing_dims",
     [](LegacyFile & f, std::string &) {
         // The product of the four sizes is close to 2^124 and does not fit in 64 bits. The empty
         // payload keeps the file small, since the dimensions must be refused before any data is
         // looked at.
         f.tensors.push_back(extra("decoder.huge", {2147483647, 2147483647, 2147483647, 2147483647}, 0, 0));
     },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "whisper-bin: tensor \"decoder.huge\" dims overflow"},
    {"payload_past_end",
     [](LegacyFile & f, std::string & b) {
         b = f.bytes();
         b.resize(b.size() - 100);
     },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "payload runs past end of file"},
    {"zero_nbytes",
     [](LegacyFile & f, std::string &) { f.tensors.push_back(extra("decoder.odd", {33}, 8, 0)); },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "whisper-bin: tensor \"decoder.odd\" has 0 nbytes (type=q8_0"},
    {"missing_tensor",
     [](LegacyFile & f, std::string &) {
         std::erase_if(f.tensors, [](const LegacyTensor & t) { return t.name == "decoder.ln.bias"; });
     },
     MURMEX_STATUS_GGUF_LOAD_ERROR,
     "whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\")"},
    {"q3_k_matrix",
     [](LegacyFile & f, std::string &) {
         // Type 11 is Q3_K, which packs 256 values into 110 bytes. The replacement has four such
         // rows and a matching byte count, so it passes the size checks and reaches the check on
         // the matrix type.
         for (LegacyTensor & t : f.tensors) {
             if (t.name == "decoder.blocks.0.attn.query.weight") {
                 t = extra("decoder.blocks.0.attn.query.weight", {256, 4}, 11, 4 * 110);
             }
         }
     },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "whisper: tensor \"dec.blocks.0.self_attn.q.weight\" type mismatch"},
    {"unknown_geometry", [](LegacyFile & f, std::string &) { f.header[0] = 50000; },
     MURMEX_STATUS_UNSUPPORTED_ARCH, "whisper-bin: hparams do not match a known Whisper geometry"},
    {"state_too_wide", [](LegacyFile & f, std::string &) { f.header[2] = 8192; },
     MURMEX_STATUS_UNSUPPORTED_ARCH, "whisper-bin: hparams do not match a known Whisper geometry"},
    {"filter_bins", [](LegacyFile & f, std::string &) { f.filter_n_fft = 200; },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "whisper-bin: mel filter n_fft=200 is not 201"},
    {"long_piece", [](LegacyFile & f, std::string &) { f.vocab[5] = std::string(2000, 'x'); },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "whisper-bin: vocab token 5 claims absurd length 2000"},
    {"no_tensors", [](LegacyFile & f, std::string &) { f.tensors.clear(); }, MURMEX_STATUS_GGUF_LOAD_ERROR,
     "whisper-bin: file declares no tensors"},
    {"nan_half_weight",
     [](LegacyFile & f, std::string &) {
         // A half-precision NaN: all exponent bits set and a fraction that is not zero. The
         // infinite_bias case does the same in single precision with a zero fraction, which is
         // infinity.
         poke_first_value(f, "decoder.blocks.0.attn.query.weight", uint16_t{0x7E00});
     },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "holds NaN or infinite values; the model file is damaged"},
    {"infinite_bias",
     [](LegacyFile & f, std::string &) { poke_first_value(f, "decoder.ln.bias", uint32_t{0x7F800000}); },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "tensor \"dec.final_norm.bias\" holds NaN or infinite values"},
    {"window_past_positions", [](LegacyFile & f, std::string &) { f.header[1] = 1000; },
     MURMEX_STATUS_GGUF_LOAD_ERROR, "whisper: window of 3000 mel frames"},
};

INSTANTIATE_TEST_SUITE_P(Copies, WhisperLegacyDamage, ::testing::ValuesIn(damages),
                         [](const auto & info) { return std::string(info.param.name); });

// Zero is the answer for sizes that cannot be stored. 64 values in Q8_0 are two blocks of 34
// bytes, so three rows take 2 * 3 * 34 = 204 bytes.
TEST(WhisperLegacy, TensorByteCounts) {
    const int64_t ne[4] = {64, 3, 1, 1};
    EXPECT_EQ(wh::bin_tensor_nbytes(GGML_TYPE_F16, ne), 64u * 3 * 2);
    EXPECT_EQ(wh::bin_tensor_nbytes(GGML_TYPE_Q8_0, ne), 2u * 3 * 34);
    // 33 is not a multiple of the Q8_0 block of 32, hence 0 bytes. For F32 the same shape gives 33
    // * 4 = 132, which shows that dimensions of 0 and -5 count as 1.
    const int64_t odd[4] = {33, 1, 0, -5};
    EXPECT_EQ(wh::bin_tensor_nbytes(GGML_TYPE_Q8_0, odd), 0u);
    EXPECT_EQ(wh::bin_tensor_nbytes(GGML_TYPE_F32, odd), 33u * 4);
    const int64_t huge[4] = {INT64_MAX, 2, 1, 1};
    EXPECT_EQ(wh::bin_tensor_nbytes(GGML_TYPE_F32, huge), 0u);
    // A periodic window of 400 divides by 400 and peaks exactly at index 200. A symmetric one
    // would divide by 399 and have its peak between two samples, so the check for 1.0 tells them
    // apart.
    const std::vector<float> w = wh::hann_window_periodic(400);
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[200], 1.0f);
    EXPECT_NEAR(w[100], 0.5f, 1e-7);
}

} // namespace
} // namespace whisper_test
