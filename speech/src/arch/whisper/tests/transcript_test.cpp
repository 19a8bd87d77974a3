// Real transcripts of espeak-ng speech by the trained base (Q8_0 and F16) and tiny.en models: word error
// rates beside those of transformers' greedy generate on the same sentences
// (tools/reference/whisper_reference.py transcripts; for Q8_0 transcripts_q8_0, the model rounded as the
// file holds it), language detection on every sentence, and one sentence
// with an initial prompt against generate (whisper_reference.py longform).

#include "arch/whisper/decode.h"
#include "arch/whisper/run_setup.h"

#include "graph_runner.h"
#include "model_files.h"
#include "small_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
const std::string transcript_golden_dir = std::string(WHISPER_TEST_DIR) + "/golden";

nlohmann::json read_json(const std::string & name) {
    std::ifstream in(transcript_golden_dir + "/" + name);
    return nlohmann::json::parse(in);
}

// F32 caches and softmax attention: the CPU flash kernel sums F16 values in F16.
SessionPtr exact_transcript_session(const ModelPtr & model) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = 1;
    murmex_session * s = nullptr;
    EXPECT_EQ(murmex_session_init(model.get(), &sp, &s), MURMEX_STATUS_OK);
    auto * ws = static_cast<wh::WhisperSession *>(s);
    ws->encoder_flash = ws->decoder_flash = false;
    return SessionPtr(s);
}

struct TranscriptCase {
    const char * file;
    const char * reference; // model key of transcript_reference.json
    const char * language;
    bool detect = false; // also the spoken language by detection, beside the reference's detect_language
    // Key of transformers' transcripts by the model rounded as a quantised file holds it. Such a model
    // decides its near ties chaotically (another summation order flips a few words either way), so the
    // bound is a point above the worse of the float and the rounded reference.
    const char * rounded = nullptr;
};

class Transcripts : public ::testing::TestWithParam<TranscriptCase> {};

// The spoken language by the run's own detection: the first window's encoder output and one decoder step.
// A run of one window leaves that output in the session, from the same mel, graph and thread count, so
// it is only computed again for longer audio.
std::string detect(murmex_session * session, const std::vector<float> & audio) {
    auto & ws = *static_cast<wh::WhisperSession *>(session);
    const auto & m = *static_cast<const wh::WhisperModel *>(session->model);
    std::vector<float> mel;
    int32_t frames = 0;
    int32_t token = -1;
    const bool encoded = ws.perf.windows == 1 && ws.n_threads == 2 &&
                         static_cast<int64_t>(audio.size()) <= wh::window_samples(m.hparams);
    const bool ready =
        encoded ? wh::ensure_scheduler(ws) == MURMEX_STATUS_OK
                : wh::compute_log_mel(m, audio.data(), static_cast<int>(audio.size()), 2, mel, frames) ==
                          MURMEX_STATUS_OK &&
                      wh::run_encoder(ws, mel, wh::window_frames(m.hparams), false) == MURMEX_STATUS_OK;
    if (!ready) {
        return "(failed)";
    }
    wh::read_encoder_output(ws, ws.enc_host);
    if (wh::detect_language(ws, ws.enc_host, ws.enc_len, token) != MURMEX_STATUS_OK) {
        return "(failed)";
    }
    return wh::language_name_of(m, token);
}

TEST_P(Transcripts, WordErrorRateWithinAPointOfTransformers) {
    const TranscriptCase c = GetParam();
    std::string why;
    const std::string path = cached_model(c.file, why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const bool multilingual = whisper(model).capabilities.supports_language_detect != 0;
    SessionPtr session = open_session(model);
    const nlohmann::json sentences = read_json("transcript_sentences.json")[c.language];
    const nlohmann::json reference = read_json("transcript_reference.json");
    const nlohmann::json theirs = reference[c.reference][c.language];
    ASSERT_EQ(sentences.size(), theirs.size());
    const nlohmann::json rounded = c.rounded != nullptr ? reference[c.rounded][c.language] : theirs;
    ASSERT_EQ(sentences.size(), rounded.size());
    const nlohmann::json their_languages =
        c.detect ? reference[std::string(c.reference) + ".detected"][c.language] : nlohmann::json::array();
    // Greedy with the language given, as the reference: the fallback's draws would compare another decoder.
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    murmex_run_params params = run_params(0, multilingual ? c.language : nullptr);
    params.ext = &ext;
    int our_errors = 0, their_errors = 0, rounded_errors = 0, words = 0, detected = 0, agreed = 0, equal = 0;
    for (size_t i = 0; i < sentences.size(); ++i) {
        const std::string text = sentences[i].get<std::string>();
        const std::vector<float> audio = speak(c.language, text, why);
        ASSERT_FALSE(audio.empty()) << why;
        // A greedy decode that loops until its step limit leaves its text, as the reference's does.
        ASSERT_EQ(murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &params),
                  MURMEX_STATUS_OK);
        const std::string ours = murmex_full_text(session.get());
        int n = 0;
        our_errors += word_errors(text, ours, n);
        equal += ours == theirs[i].get<std::string>() ? 1 : 0;
        their_errors += word_errors(text, theirs[i].get<std::string>(), n);
        rounded_errors += word_errors(text, rounded[i].get<std::string>(), n);
        words += n;
        const std::string language = c.detect ? detect(session.get(), audio) : c.language;
        EXPECT_NE(language, "(failed)");
        detected += language == c.language ? 1 : 0;
        const std::string their_language = c.detect ? their_languages.at(i).get<std::string>() : c.language;
        agreed += language == their_language ? 1 : 0;
        std::printf("  %s\n  ours:   %s\n  theirs: %s\n  detected: %s (transformers %s)\n", text.c_str(),
                    ours.c_str(), theirs[i].get<std::string>().c_str(), language.c_str(), their_language.c_str());
    }
    const double ours_wer = 100.0 * our_errors / words;
    const double theirs_wer = 100.0 * their_errors / words;
    const double rounded_wer = 100.0 * rounded_errors / words;
    std::printf("%s %s: WER ours %.1f %%, transformers %.1f %% (rounded model %.1f %%) over %d words; spoken "
                "language detected on %d of %zu, the same language as transformers on %d; the same text on %d\n",
                c.file, c.language, ours_wer, theirs_wer, rounded_wer, words, detected, sentences.size(), agreed,
                equal);
    EXPECT_LE(ours_wer, std::max(theirs_wer, rounded_wer) + 1.0);
    // The trained model itself takes some espeak-ng sentences for another language, transformers' detection
    // as much as ours: the detections are compared with the reference's, sentence by sentence.
    EXPECT_EQ(agreed, static_cast<int>(sentences.size()));
}

INSTANTIATE_TEST_SUITE_P(Real, Transcripts,
                         ::testing::Values(
                             TranscriptCase{"whisper-base-Q8_0.gguf", "base", "en", true, "base.q8_0"},
                             TranscriptCase{"whisper-base-Q8_0.gguf", "base", "de", true, "base.q8_0"},
                             TranscriptCase{"whisper-base-Q8_0.gguf", "base", "fr", true, "base.q8_0"},
                             TranscriptCase{"whisper-base-Q8_0.gguf", "base", "es", true, "base.q8_0"},
                             TranscriptCase{"whisper-base-F16.gguf", "base", "en", true},
                             TranscriptCase{"whisper-base-F16.gguf", "base", "de", true},
                             TranscriptCase{"whisper-base-F16.gguf", "base", "fr", true},
                             TranscriptCase{"whisper-base-F16.gguf", "base", "es", true},
                             TranscriptCase{"whisper-tiny.en-F16.gguf", "tiny.en", "en"}),
                         [](const auto & info) {
                             std::string name =
                                 std::string(info.param.file).find("Q8_0") != std::string::npos ? "base_Q8_0"
                                 : std::string(info.param.file).find("tiny") != std::string::npos
                                     ? "tiny_en"
                                     : "base_F16";
                             return name + "_" + info.param.language;
                         });

std::string decoded(const wh::WhisperModel & m, const std::vector<int32_t> & ids) {
    std::string s = m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    const size_t first = s.find_first_not_of(" \t\r\n");
    return first == std::string::npos ? std::string()
                                      : s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

TEST(InitialPrompt, PromptedSentenceAsGenerate) {
    std::string why;
    const std::string path = cached_model("whisper-base-F16.gguf", why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    Golden golden(transcript_golden_dir + "/longform_reference.gguf");
    ASSERT_TRUE(golden.ok());
    const nlohmann::json sentences = read_json("transcript_sentences.json")["en"];
    const std::vector<float> sentence = speak("en", sentences[2].get<std::string>(), why);
    ASSERT_FALSE(sentence.empty()) << why;
    SessionPtr session = exact_transcript_session(model);
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    ext.initial_prompt = "Stella, Edinburgh, Armstrong.";
    murmex_run_params params = run_params(0, "en");
    params.ext = &ext;
    ASSERT_EQ(murmex_run(session.get(), sentence.data(), static_cast<int>(sentence.size()), &params),
              MURMEX_STATUS_OK);
    // The words agree; generate's kept tokens end before the final full stop ours has.
    int words = 0;
    EXPECT_EQ(word_errors(decoded(m, golden.ints("prompted.text_tokens")), session->text, words), 0)
        << session->text;
    EXPECT_GT(words, 5);
}

// 60 s of speech (the English table read twice, cut at 60 s) in 30-s windows, segment timestamps on: the
// segments, their times and the seek from one window to the next follow generate's long-form road.
TEST(LongForm, SixtySecondsInSegmentsAsGenerate) {
    std::string why;
    const std::string path = cached_model("whisper-base-F16.gguf", why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    Golden golden(transcript_golden_dir + "/longform_reference.gguf");
    ASSERT_TRUE(golden.ok());
    const nlohmann::json sentences = read_json("transcript_sentences.json")["en"];
    std::vector<float> audio;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto & sentence : sentences) {
            const std::vector<float> piece = speak("en", sentence.get<std::string>(), why);
            ASSERT_FALSE(piece.empty()) << why;
            audio.insert(audio.end(), piece.begin(), piece.end());
        }
    }
    ASSERT_GE(audio.size(), 60u * 16000u);
    audio.resize(60u * 16000u);

    SessionPtr session = exact_transcript_session(model);
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    murmex_run_params params = run_params(2, "en");
    params.ext = &ext;
    ASSERT_EQ(murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &params), MURMEX_STATUS_OK);

    const std::vector<int32_t> times = golden.ints("long.times");
    const std::vector<int32_t> lengths = golden.ints("long.lengths");
    const std::vector<int32_t> tokens = golden.ints("long.text_tokens");
    ASSERT_EQ(times.size(), 2 * lengths.size());
    for (size_t i = 0; i < session->segments.size(); ++i) {
        std::printf("  ours %6lld-%6lld %s\n", static_cast<long long>(session->segments[i].t0_ms),
                    static_cast<long long>(session->segments[i].t1_ms), session->segments[i].text.c_str());
    }
    ASSERT_EQ(session->segments.size(), lengths.size());
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<int32_t> ids(tokens.begin() + static_cast<std::ptrdiff_t>(at),
                                       tokens.begin() + static_cast<std::ptrdiff_t>(at + lengths[i]));
        at += static_cast<size_t>(lengths[i]);
        EXPECT_EQ(session->segments[i].t0_ms, times[2 * i]);
        EXPECT_EQ(session->segments[i].t1_ms, times[2 * i + 1]);
        EXPECT_EQ(session->segments[i].text, decoded(m, ids));
    }
}

} // namespace
} // namespace whisper_test

