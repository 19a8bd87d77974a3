// The real Whisper base model (CTranslate2 weights converted by our reader) on one espeak-ng sentence per
// language against transformers on the same weights (tools/reference/whisper_reference.py real): log-mel,
// encoder output, first-step logits, language detection and the vocabulary's ids.

#include "graph_runner.h"
#include "model_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace whisper_test {
namespace {

const std::string golden_dir = std::string(WHISPER_TEST_DIR) + "/golden";
constexpr const char * languages[] = {"en", "es", "de", "fr"};

struct Case {
    const char * file;
    double encoder_tolerance; // relative RMS
    double logits_tolerance;
    int argmax_rank;    // rank of our first-step argmax in the reference's order: 0 the same token
    size_t n_languages; // how many of the sentences (test time)
};

constexpr const char * sentences[] = {
    "The quick brown fox jumps over the lazy dog.",
    "El rápido zorro marrón salta sobre el perro perezoso.",
    "Der schnelle braune Fuchs springt über den faulen Hund.",
    "Le renard brun rapide saute par-dessus le chien paresseux.",
};

int rank_of(const std::vector<float> & reference, int token) {
    int rank = 0;
    for (const float v : reference) {
        rank += v > reference[static_cast<size_t>(token)] ? 1 : 0;
    }
    return rank;
}

// Frame-major log-mel of one 30-s window, as the run computes it.
std::vector<float> window_mel(const murmex::whisper::WhisperModel & m, std::vector<float> samples) {
    const int32_t n_samples = murmex::whisper::window_samples(m.hparams);
    const int32_t frames = murmex::whisper::window_frames(m.hparams);
    samples.resize(static_cast<size_t>(n_samples), 0.0f);
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    EXPECT_EQ(m.frontend->compute(samples.data(), samples.size(), mel, &n_mels, &n_frames, 2, frames),
              MURMEX_STATUS_OK);
    std::vector<float> frame_major(mel.size());
    for (int32_t b = 0; b < n_mels; ++b) {
        for (int32_t t = 0; t < n_frames; ++t) {
            frame_major[static_cast<size_t>(t) * n_mels + b] = mel[static_cast<size_t>(b) * n_frames + t];
        }
    }
    return frame_major;
}

class WhisperBase : public ::testing::TestWithParam<Case> {};

TEST_P(WhisperBase, MatchesTransformersOnSpeech) {
    std::string why;
    const std::string path = cached_model(GetParam().file, why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    const Case c = GetParam();
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    Golden golden(golden_dir + "/base_reference.gguf");
    ASSERT_TRUE(golden.ok());
    const size_t V = static_cast<size_t>(m.hparams.vocab_size);

    for (size_t li = 0; li < c.n_languages; ++li) {
        const char * lang = languages[li];
        SCOPED_TRACE(lang);
        const std::string key = lang;
        const std::vector<float> samples = read_wav(golden_dir + "/" + key + ".wav", why);
        ASSERT_FALSE(samples.empty()) << why;
        const std::vector<float> mel = window_mel(m, samples);
        const std::vector<float> mel_ref = golden.floats((key + ".mel").c_str());
        double worst = 0.0;
        for (size_t i = 0; i < mel_ref.size(); ++i) {
            worst = std::max(worst, std::abs(static_cast<double>(mel[i]) - mel_ref[i]));
        }
        EXPECT_LT(worst, 1e-4) << "log-mel";

        // The softmax path and F32 caches: the CPU flash kernel is less exact (it sums F16 values in F16).
        Runner r(m, 2, false, false);
        const std::vector<float> enc = r.encode(mel, murmex::whisper::window_frames(m.hparams));
        const std::vector<float> enc_ref = golden.floats((key + ".enc").c_str());
        EXPECT_LT(relative_rms(std::vector<float>(enc.begin(),
                                                  enc.begin() + static_cast<std::ptrdiff_t>(enc_ref.size())),
                               enc_ref),
                  c.encoder_tolerance)
            << "encoder";

        ASSERT_TRUE(r.fill_cross(m.hparams.max_target_positions, GGML_TYPE_F32));
        const std::vector<int32_t> prompt = golden.ints((key + ".prompt").c_str());
        const std::vector<float> all = r.decode_cached(prompt, 0, true);
        const std::vector<float> last(all.end() - static_cast<std::ptrdiff_t>(V), all.end());
        const std::vector<float> logits_ref = golden.floats((key + ".logits").c_str());
        EXPECT_LT(relative_rms(last, logits_ref), c.logits_tolerance) << "first-step logits";
        EXPECT_LE(rank_of(logits_ref, argmax(last.data(), V)), c.argmax_rank);

        // Language detection: the full decoder on <|startoftranscript|>, ranked over the language tokens.
        const std::vector<float> first = r.decode_full({m.hparams.sot_token_id});
        int32_t best = -1;
        for (const int32_t id : m.language_token_ids) {
            best = best < 0 || first[static_cast<size_t>(id)] > first[static_cast<size_t>(best)] ? id : best;
        }
        EXPECT_EQ(best, golden.ints((key + ".detected").c_str()).at(0));
    }
}

// Against transformers running the model as the Q8_0 file holds it (weights rounded as the converter
// rounds them, activations quantised as the CPU product quantises them, F16 convolutions): what remains is
// our arithmetic, not the quantisation the file carries. The quantised products make the model chaotic: in
// the reference an input change of one part in 10^7 moves the encoder output by 1.3e-2 to 1.8e-2 on these
// sentences, so two correct implementations lie about that far apart, and a near tie may swap.
TEST(WhisperBaseQ8_0, MatchesTheQuantisedReference) {
    std::string why;
    const std::string path = cached_model("whisper-base-Q8_0.gguf", why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    Golden prompts(golden_dir + "/base_reference.gguf");
    Golden golden(golden_dir + "/base_q8_0_reference.gguf");
    ASSERT_TRUE(prompts.ok() && golden.ok());
    const size_t V = static_cast<size_t>(m.hparams.vocab_size);
    for (const char * lang : languages) {
        SCOPED_TRACE(lang);
        const std::string key = lang;
        const std::vector<float> samples = read_wav(golden_dir + "/" + key + ".wav", why);
        ASSERT_FALSE(samples.empty()) << why;
        Runner r(m, 2, false, false);
        const std::vector<float> enc = r.encode(window_mel(m, samples), murmex::whisper::window_frames(m.hparams));
        const std::vector<float> enc_ref = golden.floats((key + ".enc").c_str());
        const double enc_error = relative_rms(
            std::vector<float>(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(enc_ref.size())), enc_ref);
        ASSERT_TRUE(r.fill_cross(m.hparams.max_target_positions, GGML_TYPE_F32));
        const std::vector<float> all = r.decode_cached(prompts.ints((key + ".prompt").c_str()), 0, true);
        const std::vector<float> last(all.end() - static_cast<std::ptrdiff_t>(V), all.end());
        const std::vector<float> logits_ref = golden.floats((key + ".logits").c_str());
        const double logits_error = relative_rms(last, logits_ref);
        std::printf("%s: Q8_0 against the quantised reference: encoder %.2e, first-step logits %.2e\n", lang,
                    enc_error, logits_error);
        EXPECT_LT(enc_error, 2.5e-2) << "encoder";
        EXPECT_LT(logits_error, 0.25) << "first-step logits";
        std::vector<float> sorted = logits_ref;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        const int rank = rank_of(logits_ref, argmax(last.data(), V));
        EXPECT_LE(rank, sorted[0] - sorted[1] > 0.5f ? 0 : 1) << "top-two margin " << sorted[0] - sorted[1];
    }
}

// The vocabulary encodes and decodes each sentence (with Whisper's leading space) as tokenizer.json does.
TEST(WhisperBaseVocabulary, EncodesAndDecodesAsTokenizerJson) {
    std::string why;
    const std::string path = cached_model("whisper-base-Q8_0.gguf", why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    Golden golden(golden_dir + "/base_reference.gguf");
    for (size_t i = 0; i < std::size(languages); ++i) {
        const std::string text = std::string(" ") + sentences[i];
        std::vector<int32_t> ids;
        ASSERT_EQ(m.vocab.encode(text, ids), MURMEX_STATUS_OK);
        EXPECT_EQ(ids, golden.ints((std::string(languages[i]) + ".ids").c_str())) << languages[i];
        EXPECT_EQ(m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size())), text);
    }
}

// The first-step logits magnify a change of the encoder output: in the reference, float32 against float64
// moves the encoder output by 2e-6 and the logits by 3e-5 on the English sentence. Our F16 encoder keeps its
// convolutions and attention products on F16 inputs and lies 5e-4 to 2e-3 from the reference; the
// reference's own decoder fed that output puts the first-step logits 4e-3 to 5e-3 from its own (English and
// Spanish), as far as ours lie, so the logits are held to the encoder's bound magnified, while the token and
// the language stay the reference's.
INSTANTIATE_TEST_SUITE_P(Types, WhisperBase,
                         ::testing::Values(Case{"whisper-base-F16.gguf", 2.5e-3, 1e-2, 0, 4},
                                           Case{"whisper-base-Q8_0.gguf", 3.5e-2, 3.5e-1, 5, 2}),
                         [](const auto & info) {
                             return std::string(info.param.file).find("Q8_0") != std::string::npos ? "Q8_0"
                                                                                                   : "F16";
                         });

} // namespace
} // namespace whisper_test
