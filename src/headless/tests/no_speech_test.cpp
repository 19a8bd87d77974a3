// The headless job on sound that holds no speech, with every trained model that set-up installs: digital
// silence, pink and brown noise, a mains hum and key clicks, from one to ten seconds, each give no text.
#include "model_cache.h"

#include "subprocess.h"
#include "support/noise_clips.h"
#include "json/reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using sonvera::test::run_process;

namespace {

// One model under its two names: file is its name in the cache and in the models folder, id is
// what the job is given with --model.
struct InstalledModel {
    const char * file;
    const char * id;
};
// A row added here needs its file in the cache as well, or SetUp fails before any clip is tried.
constexpr InstalledModel installed_models[] = {
    {"moonshine-tiny-Q8_0.gguf", "sonvera/moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf"},
    {"moonshine-base-Q8_0.gguf", "sonvera/moonshine-base-gguf/moonshine-base-Q8_0.gguf"},
    {"whisper-base-Q8_0.gguf", "sonvera/whisper-base-gguf/whisper-base-Q8_0.gguf"},
    {"whisper-tiny.en-Q8_0.gguf", "sonvera/whisper-tiny.en-gguf/whisper-tiny.en-Q8_0.gguf"},
};
// Whole numbers, because file names and labels cut them to int: 1.2 and 1.5 would both become "1"
// and share a file.
constexpr double clip_seconds[] = {1.0, 3.0, 10.0};

// Gives the job a data folder of its own that already holds the models, so they count as
// installed.
class NoSpeechJob : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("sonvera-no-speech-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left; an existing link would
        // make create_symlink throw.
        fs::remove_all(root);
        const fs::path models = root / "xdg" / "org.sonvera.Sonvera" / "models";
        fs::create_directories(models);
        for (const InstalledModel & model : installed_models) {
            ASSERT_TRUE(fs::exists(cached_model(model.file)))
                << "the trained model " << cached_model(model.file)
                << " is missing; run scripts/fetch-models";
            // Links rather than copies: remove_all deletes the link and not what it points to, so
            // the cache outlives TearDown.
            fs::create_symlink(cached_model(model.file), models / model.file);
        }
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

TEST_F(NoSpeechJob, GivesNoTextForSilenceAndNoise) {
    for (const auto & noise : test_support::noise_kinds) {
        for (const double seconds : clip_seconds) {
            const fs::path wav =
                root / (std::string(noise.name) + "-" + std::to_string(int(seconds)) + ".wav");
            ASSERT_TRUE(
                test_support::write_wav16(wav.string(), test_support::noise_clip(noise.kind, seconds)));
            for (const InstalledModel & model : installed_models) {
                const std::string label =
                    std::string(model.file) + " on " + std::to_string(int(seconds)) + " s of " + noise.name;
                // Each combination is a fresh process, so nothing can carry over from the clip or
                // model before.
                const auto job = run_process(
                    SONVERA_EXECUTABLE, {"--transcribe-file", wav.string(), "--model", model.id, "--json"},
                    {{"XDG_DATA_HOME", (root / "xdg").string()}, {"HF_HOME", (root / "hf").string()}},
                    {"SPDLOG_LEVEL", "DISPLAY", "WAYLAND_DISPLAY"});
                ASSERT_EQ(job.status, 0) << label << "\n" << job.err;
                const auto report = sonvera::json::parse(job.out);
                ASSERT_TRUE(report) << label << "\n" << job.out;
                const auto * text = report->as_object().find("text");
                ASSERT_NE(text, nullptr) << label << "\n" << job.out;
                // Unlike the checks above, a wrong text does not end the test, so one pass shows
                // all combinations that gave words.
                EXPECT_EQ(text->as_string(), "") << label;
            }
        }
    }
}

} // namespace
