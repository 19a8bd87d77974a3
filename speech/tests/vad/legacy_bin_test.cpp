// The older single-file format, written by our own writer from the same real weights as the GGUF files:
// both readers must give the same detector, and every defect of the file must be refused.

#include "arch/silero_vad/model.h"
#include "legacy_writer.h"
#include "log_capture.h"
#include "vad_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

namespace vad_test {
namespace {

const char * const v6_gguf = "silero-vad-v6.2-F32.gguf";
const char * const v5_gguf = "silero-vad-v5.1.2-F32.gguf";

// Uses a new session for each call, so no recurrent state passes from one model or clip to the
// next and two results can be compared directly.
std::vector<float> run_clip(murmex_model * model, const Clip & c) {
    SessionPtr session = open_session(model, 1);
    return probabilities(session.get(), c.samples, 0);
}

TEST(SileroLegacyFile, LoadsTheSameDetectorAsTheGgufFile) {
    TempDir dir;
    const Clip & c = clip("speech_noise");
    struct Case {
        const char * gguf;
        LegacyOptions options;
        const char * variant;
    };
    // Only the version numbers change for the older weights, as the writer uses the same record
    // list and geometry for both versions.
    LegacyOptions v5;
    v5.version[0] = 5;
    v5.version[1] = 1;
    v5.version[2] = 2;
    LegacyOptions reversed;
    // With the records back to front, a reader that went by position instead of name would fail or
    // mix up the weights.
    reversed.reverse_order = true;
    const Case cases[] = {{v6_gguf, {}, "silero-vad-v6.2.0"},
                          {v6_gguf, reversed, "silero-vad-v6.2.0"},
                          {v5_gguf, v5, "silero-vad-v5.1.2"}};
    for (const Case & k : cases) {
        SCOPED_TRACE(k.variant);
        const auto bin = dir.path / "silero.bin";
        // Each case writes over the same path, and the writer truncates what was there.
        ASSERT_TRUE(write_legacy_bin(cached_model(k.gguf), bin, k.options));
        ModelPtr from_bin = load(bin);
        ModelPtr from_gguf = load(cached_model(k.gguf));
        ASSERT_NE(from_bin, nullptr);
        ASSERT_NE(from_gguf, nullptr);
        EXPECT_STREQ(murmex_model_arch_string(from_bin.get()), "silero_vad");
        // The variant follows the three version numbers in the header: 5, 1, 2 must read as
        // "silero-vad-v5.1.2".
        EXPECT_STREQ(murmex_model_variant_string(from_bin.get()), k.variant);
        // Exact equality is fair here, since the 32-bit weights are copied bit for bit into the
        // second format.
        EXPECT_EQ(run_clip(from_bin.get(), c), run_clip(from_gguf.get(), c));
    }
    const auto bin6 = dir.path / "v6.bin";
    ASSERT_TRUE(write_legacy_bin(cached_model(v6_gguf), bin6));
    ModelPtr from_bin6 = load(bin6);
    ASSERT_NE(from_bin6, nullptr);
    // The loop only shows that both readers agree with each other. This ties the result to the
    // clip's stored reference probabilities, within a small tolerance.
    EXPECT_LT(max_abs_difference(run_clip(from_bin6.get(), c), c.reference), 1e-4f);
}

TEST(SileroLegacyFile, HalfPrecisionRecordsAreWidenedAtLoad) {
    TempDir dir;
    LegacyOptions f16;
    f16.f16 = true;
    const auto bin = dir.path / "f16.bin";
    ASSERT_TRUE(write_legacy_bin(cached_model(v6_gguf), bin, f16));
    ModelPtr model = load(bin);
    ASSERT_NE(model, nullptr);
    // The cast reaches the loaded tensors behind the public handle. It is valid only because the
    // loaded file is a Silero model.
    const auto * silero = static_cast<const murmex::silero_vad::Model *>(model.get());
    // The writer halves all its records, biases included, so the tensors picked here cover the
    // basis, a convolution, the recurrent weights and a bias.
    for (const ggml_tensor * t : {silero->weights.stft_basis, silero->weights.conv_weight[0],
                                  silero->weights.weight_hh, silero->weights.head_bias}) {
        EXPECT_EQ(t->type, GGML_TYPE_F32) << t->name;
    }
    // Half-precision weights move the probabilities a little.
    const Clip & c = clip("speech");
    // The tolerance is 500 times wider than the one for full-precision weights.
    EXPECT_LT(max_abs_difference(run_clip(model.get(), c), c.reference), 5e-2f);
}

TEST(SileroLegacyFile, RefusesEveryDefect) {
    TempDir dir;
    const std::filesystem::path gguf = cached_model(v6_gguf);
    // The length of an intact file, from which the cuts at the middle and one byte short are
    // worked out.
    const int64_t full = static_cast<int64_t>(legacy_bin_bytes(gguf, {}).size());
    std::vector<std::pair<std::string, LegacyOptions>> cases;
    // Each case starts from default options, so it carries one defect and nothing else can explain
    // the refusal.
    auto add = [&](const std::string & name, auto change) {
        LegacyOptions o;
        change(o);
        cases.emplace_back(name, o);
    };
    add("version 6.2.1", [](LegacyOptions & o) { o.version[2] = 1; });
    // Changing only the first number of 6.2.0 gives 5.2.0, a combination of numbers that is valid
    // one by one but not together.
    add("version 5.2.0", [](LegacyOptions & o) { o.version[0] = 5; });
    add("repeated tensor", [](LegacyOptions & o) { o.duplicate_first = true; });
    add("missing tensor", [](LegacyOptions & o) { o.drop_last = true; });
    add("spare byte", [](LegacyOptions & o) { o.spare_byte = true; });
    // The writer adds 1 to the value at this index. Indices 0 and 18 are the two ends of the
    // nineteen values, so a check that stops one short would show.
    add("first geometry value", [](LegacyOptions & o) { o.geometry_index = 0; });
    add("last geometry value", [](LegacyOptions & o) { o.geometry_index = 18; });
    // The cuts fall around the header's borders: 4 + 4 + 10 bytes make 18, the version ends at 30
    // and the geometry at 106. So 17 cuts the name, 30 ends after the version, 105 cuts the last
    // geometry value, 106 leaves no record, and 120 stops inside the first record's dimensions.
    for (int64_t cut :
         {int64_t{17}, int64_t{30}, int64_t{105}, int64_t{106}, int64_t{120}, full / 2, full - 1}) {
        add("cut at " + std::to_string(cut), [cut](LegacyOptions & o) { o.truncate_to = cut; });
    }
    for (const auto & [name, options] : cases) {
        SCOPED_TRACE(name);
        const auto bin = dir.path / "bad.bin";
        ASSERT_TRUE(write_legacy_bin(gguf, bin, options));
        murmex_test::LogCapture log;
        murmex_status status = MURMEX_STATUS_OK;
        ModelPtr model = load(bin, &status);
        EXPECT_EQ(model, nullptr);
        // A negative value means no cut, so it must be ruled out before comparing with the 18
        // bytes of magic, length and name.
        if (options.truncate_to >= 0 && options.truncate_to < 18) {
            // Too short to be recognised as this format: the other loader refuses it.
            EXPECT_NE(status, MURMEX_STATUS_OK);
            continue;
        }
        EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("silero_vad: invalid or unsupported Silero .bin"));
    }
}

// The file keeps its length and structure and differs in a single float, so only a look at the
// weight values can refuse it.
TEST(SileroLegacyFile, RefusesNonFiniteWeights) {
    TempDir dir;
    std::vector<uint8_t> bytes = legacy_bin_bytes(cached_model(v6_gguf), {});
    ASSERT_FALSE(bytes.empty());
    // The first record's data begins after its 12-byte header, 3 dims and its 36-byte name.
    const size_t first_value = 106 + 12 + 12 + 36;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 40 bytes further on is the eleventh float of the first tensor. memcpy is used because the
    // position in a byte buffer need not be aligned for a float.
    std::memcpy(bytes.data() + first_value + 40, &nan, 4);
    const auto bin = dir.path / "nan.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded.
    std::ofstream(bin, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    murmex_test::LogCapture log;
    murmex_status status = MURMEX_STATUS_OK;
    EXPECT_EQ(load(bin, &status), nullptr);
    EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("invalid or unsupported Silero .bin"));
}

} // namespace
} // namespace vad_test
