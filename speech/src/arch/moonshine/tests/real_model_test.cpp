// The trained Moonshine tiny and base English models on espeak-ng speech, against onnxruntime's
// transcripts of the original files (golden files written by tools/models/moonshine_golden.mjs).

#include "loaded_model.h"
#include "model_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

namespace moonshine_test {
namespace {

const std::string test_dir = MOONSHINE_TEST_DIR;

struct Case {
    const char * model; // the reference's key and the file's size
    const char * file;
    size_t sentences;     // how many sentences of the table (CI time)
    double wer_allowance; // points above the reference's word error rate
    int threads = 2;      // 0: the library's own choice, the application's setting
};

class Transcripts : public ::testing::TestWithParam<Case> {};

// Same words as onnxruntime on most sentences, and a word error rate against the spoken text no worse
// than the reference's plus one point.
TEST_P(Transcripts, MatchTheReference) {
    const Case c = GetParam();
    std::string why;
    const std::string path = cached_model(c.file, why);
    ASSERT_FALSE(path.empty()) << why;
    LoadedModel m;
    ASSERT_EQ(m.open(path, c.threads), MURMEX_STATUS_OK);
    const nlohmann::json table = read_json(test_dir + "/golden/reference_transcripts.json");
    const size_t n = std::min(c.sentences, table.size());
    int same = 0, ours_errors = 0, reference_errors = 0, spoken_words = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::string spoken = table[i]["text"];
        const std::string reference = table[i][c.model]["text"];
        const std::vector<float> speech = speak(spoken, why);
        ASSERT_FALSE(speech.empty()) << why;
        murmex_status status = MURMEX_STATUS_OK;
        const std::string ours = m.transcribe(speech, status);
        EXPECT_EQ(status, MURMEX_STATUS_OK) << spoken;
        same += word_errors(reference, ours) == 0 ? 1 : 0;
        ours_errors += word_errors(spoken, ours);
        reference_errors += word_errors(spoken, reference);
        spoken_words += static_cast<int>(words(spoken).size());
        if (word_errors(reference, ours) != 0) {
            std::printf("differs: \"%s\"\n    ours: \"%s\"\n    onnx: \"%s\"\n", spoken.c_str(), ours.c_str(),
                        reference.c_str());
        }
    }
    const double ours_wer = 100.0 * ours_errors / spoken_words;
    const double reference_wer = 100.0 * reference_errors / spoken_words;
    std::printf("%s (%s), %zu sentences: same words on %d; WER %.2f%% (onnxruntime %.2f%%)\n", c.model,
                c.file, n, same, ours_wer, reference_wer);
    EXPECT_GT(same * 2, static_cast<int>(n)) << "most sentences should give onnxruntime's words";
    EXPECT_LE(ours_wer, reference_wer + c.wer_allowance);
}

// The F32 files hold exactly the weights of the original int8 graphs; the Q8_0 files quantise those again,
// so they are a slightly different model and get a wider allowance.
INSTANTIATE_TEST_SUITE_P(Moonshine, Transcripts,
                         ::testing::Values(Case{"tiny", "moonshine-tiny-F32.gguf", 100, 1.0},
                                           Case{"base", "moonshine-base-F32.gguf", 100, 1.0},
                                           Case{"tiny", "moonshine-tiny-Q8_0.gguf", 100, 3.0},
                                           Case{"base", "moonshine-base-Q8_0.gguf", 30, 3.0, 0}),
                         [](const auto & info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             if (info.param.threads == 0)
                                 name += "_automatic_threads";
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace moonshine_test
