// Each family's converter against the Python converter: the fixture script saved a random-weight model
// with the maker's library and converted it with tools/convert; our output must be the same file (F32,
// F16), and the same tensors for the quantised types. The expected values come from the Python
// converters, an independent implementation, not from this code.

#include "gguf_manifest.h"
#include "model_convert/convert.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <murmex.h>

namespace mc = sonvera::model_convert;

namespace {

const std::filesystem::path fixtures = MODEL_CONVERT_FIXTURES;

// An aggregate with a default for its last member, so Case{"whisper", "F32"} leaves the fixture
// null and uses the family name as the folder, while Case{"parakeet", "F32", "parakeet_ctc"} keeps
// the two apart.
struct Case {
    const char * family;
    const char * type;
    const char * fixture = nullptr; // the fixture folder, when not named after the family

    std::filesystem::path folder() const { return fixtures / (fixture ? fixture : family); }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be shown as raw bytes; with it as, say,
// parakeet_nemo_tdt-F16.
void PrintTo(const Case & c, std::ostream * os) {
    *os << (c.fixture ? c.fixture : c.family) << "-" << c.type;
}

// Carries no state: TEST_P needs a class derived from TestWithParam to supply GetParam.
class Equivalence : public ::testing::TestWithParam<Case> {};

// Converts the fixture's source folder, then compares from the narrowest check to the widest:
// keys, tensors one by one, then the hash of the whole file. The earlier checks tell what differs
// when the hash does. Nothing here branches on the type, so a Q8_0 case has to match the hash as
// well.
TEST_P(Equivalence, OutputMatchesThePythonConverter) {
    const Case & c = GetParam();
    TempDir dir;
    const auto out = dir.path / "model.gguf";
    mc::ConvertRequest request{c.family, c.folder() / "source", c.type, out, {}};
    // The callback overwrites both numbers on each report, so after the run they hold the last
    // one, which must say that all tensors are done.
    std::size_t last_done = 0, total = 0;
    auto result = mc::convert_checkpoint(
        request,
        [&](const mc::ConvertProgress & p) {
            last_done = p.tensors_done;
            total = p.tensors_total;
        },
        [] { return false; });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(last_done, total);

    // The manifest lies beside the source folder and carries the type in its name, for example
    // expected-F16.json. A new case therefore needs its manifest generated first.
    auto expected = read_manifest(c.folder() / (std::string("expected-") + c.type + ".json"));
    ASSERT_TRUE(expected) << expected.error();
    auto ours = describe_gguf(out);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->keys, expected->keys);
    // This is an ASSERT because the loop below indexes both lists with the same i; a shorter
    // expected list would be read past its end. Pairing by position also makes the order of
    // tensors part of the comparison.
    ASSERT_EQ(ours->tensors.size(), expected->tensors.size());
    for (std::size_t i = 0; i < ours->tensors.size(); ++i) {
        EXPECT_EQ(ours->tensors[i], expected->tensors[i]) << "tensor " << expected->tensors[i].name;
    }
    // Same keys and tensors; the whole file also catches a differing metadata value or layout.
    EXPECT_EQ(ours->sha256, expected->sha256);

    // Setting this variable to a file path keeps a converted model for inspection. Each case
    // overwrites the same path, so filter the run to one case to know which model remains.
    if (std::getenv("MODEL_CONVERT_KEEP")) {
        std::filesystem::copy_file(out, std::getenv("MODEL_CONVERT_KEEP"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Equal bytes do not show that the runtime accepts the model, so it is loaded too. The check
    // is an EXPECT, which lets control reach the free call even when loading fails.
    murmex_model * model = nullptr;
    EXPECT_EQ(murmex_model_load_file(out.c_str(), nullptr, &model), MURMEX_STATUS_OK);
    murmex_model_free(model);
}

// Each row runs as a separate test. Not every fixture is tried with every type: parakeet_ctc, for
// instance, has F32 alone, and a row may only be added for a type whose manifest exists.
INSTANTIATE_TEST_SUITE_P(
    Families, Equivalence,
    ::testing::Values(Case{"whisper", "F32"}, Case{"whisper", "F16"}, Case{"whisper", "Q8_0"},
                      Case{"moonshine_streaming", "F32"}, Case{"moonshine_streaming", "F16"},
                      Case{"moonshine_streaming", "Q8_0"}, Case{"moonshine", "F32"}, Case{"moonshine", "F16"},
                      Case{"moonshine", "Q8_0"}, Case{"sortformer", "F32"}, Case{"sortformer", "F16"},
                      Case{"sortformer", "Q8_0"}, Case{"parakeet", "F32", "parakeet_tdt"},
                      Case{"parakeet", "F16", "parakeet_tdt"}, Case{"parakeet", "Q8_0", "parakeet_tdt"},
                      Case{"parakeet", "F32", "parakeet_ctc"}, Case{"parakeet", "F32", "parakeet_streaming"},
                      Case{"parakeet", "F32", "parakeet_nemo_tdt"},
                      Case{"parakeet", "F16", "parakeet_nemo_tdt"},
                      Case{"parakeet", "Q8_0", "parakeet_nemo_tdt"},
                      Case{"parakeet", "F32", "parakeet_nemo_ctc"}, Case{"ecapa_tdnn", "F32"},
                      Case{"ecapa_tdnn", "F16"}, Case{"ecapa_tdnn", "Q8_0"},
                      Case{"sensevoice", "F32"}, Case{"sensevoice", "F16"}, Case{"sensevoice", "Q8_0"},
                      Case{"canary", "F32", "canary_nemo"}, Case{"canary", "F16", "canary_nemo"},
                      Case{"canary", "Q8_0", "canary_nemo"}, Case{"cohere_asr", "F32", "cohere"},
                      Case{"cohere_asr", "F16", "cohere"}, Case{"cohere_asr", "Q8_0", "cohere"},
                      Case{"cohere_asr", "F32", "cohere_spm"}, Case{"cohere_asr", "Q8_0", "cohere_spm"},
                      Case{"funasr_nano", "F32"}, Case{"funasr_nano", "F16"}, Case{"funasr_nano", "Q8_0"},
                      Case{"qwen3_asr", "F32"}, Case{"qwen3_asr", "F16"}, Case{"qwen3_asr", "Q8_0"},
                      Case{"qwen3_asr", "F32", "qwen3_asr_package"},
                      Case{"qwen3_asr", "F16", "qwen3_asr_package"},
                      Case{"qwen3_asr", "Q8_0", "qwen3_asr_package"}, Case{"voxtral", "F32"},
                      Case{"voxtral", "F16"}, Case{"voxtral", "Q8_0"}, Case{"voxtral_realtime", "F32"},
                      Case{"voxtral_realtime", "F16"}, Case{"voxtral_realtime", "Q8_0"}, Case{"moss", "F32"},
                      Case{"moss", "F16"}, Case{"moss", "Q8_0"},
                      // Granite Speech families and MedASR
                      Case{"granite_speech", "F32"}, Case{"granite_speech", "F16"},
                      Case{"granite_speech", "Q8_0"}, Case{"medasr", "F32"}, Case{"medasr", "F16"},
                      Case{"medasr", "Q8_0"}, Case{"granite_speech5_ctc", "F32"},
                      Case{"granite_speech5_ctc", "F16"}, Case{"granite_speech5_ctc", "Q8_0"},
                      Case{"granite_speech_nar", "F32"}, Case{"granite_speech_nar", "F16"},
                      Case{"granite_speech_nar", "Q8_0"}, Case{"granite_speech", "F32", "granite_speech_plus"},
                      Case{"granite_speech", "Q8_0", "granite_speech_plus"}, Case{"gigaam", "F32"},
                      Case{"gigaam", "F16"}, Case{"gigaam", "Q8_0"}, Case{"gigaam", "F32", "gigaam_ctc"},
                      Case{"gigaam", "Q8_0", "gigaam_ctc"}),
    [](const auto & info) {
        // GoogleTest requires unique names made of letters, digits and underscores. The fixture
        // name comes first for that reason: five rows share parakeet and F32 and would collide
        // under the family name, but become parakeet_tdt_F32, parakeet_ctc_F32 and so on.
        std::string name =
            std::string(info.param.fixture ? info.param.fixture : info.param.family) + "_" + info.param.type;
        return name;
    });

} // namespace
