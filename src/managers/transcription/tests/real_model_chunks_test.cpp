// A long-form chunk of a trained short-utterance model, with the real voice-activity model: speech spoken
// twice with pauses comes through twice.
#include "managers/transcription/chunked_transcriber.h"
#include "managers/transcription/merge.h"
#include "speech_binding/backends.h"
#include "speech_binding/model.h"
#include "speech_binding/run.h"
#include "speech_binding/silero_vad.h"
#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace sonvera::transcription {
namespace {

namespace fs = std::filesystem;

const fs::path model_cache = SONVERA_MODEL_CACHE;
const std::string sentence = "The quick brown fox jumps over the lazy dog.";

std::size_t count_of(const std::string & text, const std::string & word) {
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t n = 0;
    for (auto at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1))
        ++n;
    return n;
}

TEST(RealModelChunks, ASentenceSpokenTwiceWithPausesComesThroughTwice) {
    const fs::path model_path = model_cache / "moonshine-tiny-Q8_0.gguf";
    const fs::path vad_path = model_cache / "silero-vad-v6.2-F32.gguf";
    ASSERT_TRUE(fs::exists(model_path) && fs::exists(vad_path)) << "run scripts/fetch-models";
    const fs::path dir = fs::temp_directory_path() / ("sonvera-chunks-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // 0.3 s before and 2 s of silence after each sentence, as a person pausing would leave them.
    const std::string make =
        "cd '" + dir.string() + "' && espeak-ng -v en-us -s 150 -w raw.wav '" + sentence +
        "' && sox -D raw.wav -r 16000 -c 1 -b 16 one.wav pad 0.3 2 && sox one.wav one.wav "
        "twice.wav";
    ASSERT_EQ(std::system(make.c_str()), 0) << "espeak-ng and sox are needed to make the speech";
    const std::vector<float> samples = test_support::read_wav((dir / "twice.wav").string());
    fs::remove_all(dir);
    ASSERT_GT(samples.size(), 160'000u);

    // The voice-activity model asks for the CPU alone; the speech model runs there too.
    ASSERT_TRUE(murmex_cpp::init_backends(1u));
    auto model =
        murmex_cpp::load_model(model_path.string(), {worker_protocol::BackendKind::Cpu, std::nullopt});
    ASSERT_TRUE(model) << model.error().to_string();
    auto session = murmex_cpp::session_init(*model);
    ASSERT_TRUE(session) << session.error().to_string();

    std::size_t runs = 0;
    ChunkedTranscriber transcriber(
        PreparedRun{}, {},
        [&](std::vector<float> chunk, const worker_protocol::RunOptions & options)
            -> std::expected<worker_protocol::Transcript, EngineError> {
            ++runs;
            auto transcript = murmex_cpp::run(*session, options, chunk);
            if (!transcript)
                return std::unexpected(EngineError::message(transcript.error().to_string()));
            return std::move(*transcript);
        },
        [&]() -> audio_toolkit::VadBackendResult {
            auto vad = murmex_cpp::SileroVad::open(vad_path);
            if (!vad)
                return std::unexpected(vad.error());
            return std::unique_ptr<audio_toolkit::VoiceActivityDetector>(std::move(*vad));
        });
    transcriber.feed(samples);
    auto finished = std::move(transcriber).finish();
    ASSERT_TRUE(finished) << to_string(finished.error());
    const std::string text = merge_transcripts(finished->transcripts, finished->run).text;
    // Moonshine Tiny mishears a word or two of the synthetic voice; both sentences are there.
    EXPECT_EQ(count_of(text, "the quick brown"), 2u) << text;
    EXPECT_EQ(count_of(text, "lazy dog"), 2u) << text;
    // The whole chunk, which came back empty, then each sentence alone.
    EXPECT_EQ(runs, 3u) << text;
}

} // namespace
} // namespace sonvera::transcription
