// Jobs with the trained Moonshine tiny model through a real worker process: a file added to the
// history, a dictation arriving while a job runs, and a re-transcription of an entry.
#include "harness.h"

#include <cstdlib>
#include <thread>

namespace sonvera::transcription_jobs::testing {
namespace {

namespace fs = std::filesystem;
using audio_toolkit::testing::run_program;

// A SONVERA_CACHE that is set but empty counts as unset. With no HOME either, the path is relative
// to the working directory.
fs::path cached_model() {
    const char * cache = std::getenv("SONVERA_CACHE");
    const char * home = std::getenv("HOME");
    const fs::path root =
        cache && *cache ? fs::path(cache) : fs::path(home ? home : "") / ".cache" / "sonvera";
    return root / "models" / "gguf" / "moonshine-tiny-Q8_0.gguf";
}

class MoonshineRegistry final : public transcription::ModelRegistry {
public:
    // Any id gets the same record, and get_model_path below the same file, so the id that the
    // harness asks for does not matter.
    std::optional<models::ModelInfo> get_model_info(std::string_view id) const override {
        models::ModelInfo record;
        record.id = std::string(id);
        record.name = "Moonshine Tiny";
        record.is_downloaded = true;
        record.supported_languages = {"en"};
        return record;
    }
    std::expected<fs::path, std::string> get_model_path(std::string_view) override { return cached_model(); }
    void record_capabilities(std::string_view, const worker_protocol::LoadedInfo &) override {}
};

std::unique_ptr<transcription::TranscriptionEngine> real_engine() {
    engine_supervisor::EngineConfig config;
    config.launch.program = SONVERA_EXECUTABLE;
    // value() throws if the executable cannot be identified, which fails the test before any
    // worker is started.
    config.identity = engine_supervisor::identify_executable(SONVERA_EXECUTABLE).value();
    return transcription::make_supervisor_engine(std::move(config));
}

// The cast is needed because tolower is undefined for a negative char, which a byte outside ASCII
// can be.
std::string lower(std::string text) {
    for (auto & c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(RealModelJobs, FilesAndRetriesAreTranscribedWhileADictationRuns) {
    // A missing model fails the test instead of skipping it, so a run without the model cannot
    // pass unnoticed.
    if (!fs::exists(cached_model()))
        GTEST_FAIL() << "the trained model " << cached_model() << " is missing; run scripts/fetch-models";
    Harness h(real_engine(), std::make_shared<MoonshineRegistry>());

    const auto speech = h.dir / "speech.wav";
    ASSERT_TRUE(run_program({"espeak-ng", "-v", "en-us", "-s", "150", "-w", speech.string(),
                             "The quick brown fox jumps over the lazy dog."}));
    const auto mp3 = h.dir / "fox.mp3";
    // The filter adds 0.3 s of silence after the speech.
    ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", speech.string(), "-af",
                             "apad=pad_dur=0.3", "-c:a", "libmp3lame", mp3.string()}));

    // The model loads on the job's own request.
    auto & jobs = h.queue();
    jobs.start();
    auto entry = jobs.queue_file(mp3);
    ASSERT_TRUE(entry) << entry.error();
    // A dictation at the same time: the engine serialises it with the job, and both are heard.
    std::this_thread::sleep_for(50ms);
    auto dictation_audio = audio_toolkit::testing::speech_16k(h.dir, "Hello world.");
    std::optional<std::expected<transcription::TranscriptionResult, transcription::TranscriptionFailure>>
        dictation;
    // The test never loads the model itself, so it waits up to 30 s (600 times 50 ms) for the job
    // to do so. If that does not happen, the loop just ends and the outcome of transcribe decides.
    for (int i = 0; i < 600 && !h.manager->loaded_model_info(); ++i)
        std::this_thread::sleep_for(50ms);
    dictation = h.manager->transcribe(std::chrono::steady_clock::now(), dictation_audio);
    ASSERT_TRUE(*dictation) << dictation->error().text;
    // One word in lower case is enough, as a trained model may vary in case, punctuation and the
    // words around it.
    EXPECT_NE(lower((*dictation)->text).find("hello"), std::string::npos) << (*dictation)->text;

    ASSERT_TRUE(h.events.wait_for(finished(entry->id), 200s));
    // The first value() throws if the lookup failed, the second if there is no such entry.
    const auto first = h.history->get_entry_by_id(entry->id).value().value();
    EXPECT_NE(lower(first.transcription_text).find("fox"), std::string::npos) << first.transcription_text;
    EXPECT_EQ(first.language, "en");
    ASSERT_TRUE(first.language_source);

    // A re-transcription replaces the text and the language with what the model hears now.
    ASSERT_TRUE(h.history->update_transcription(
        entry->id, "stale text", std::nullopt, std::nullopt,
        history::TranscriptLanguage{"de", history::LanguageSource::fallback}));
    // The entry now holds a text without "fox" and the language "de", so the checks below can pass
    // only if the second job has overwritten both.
    jobs.enqueue(entry->id, true);
    // The finished event of the first job is still on record, so the wait asks for two; the first
    // alone would end it at once.
    ASSERT_TRUE(h.events.wait_for(finished(entry->id), 200s, 2));
    const auto again = h.history->get_entry_by_id(entry->id).value().value();
    EXPECT_NE(lower(again.transcription_text).find("fox"), std::string::npos) << again.transcription_text;
    EXPECT_EQ(again.language, "en");
    // Compared with the first run instead of a fixed value: the same audio must lead to the same
    // source again.
    EXPECT_EQ(again.language_source, first.language_source);
}

} // namespace
} // namespace sonvera::transcription_jobs::testing
