// The headless main job as a real process with a trained model: model list, then one WAV of speech
// made by espeak-ng through the transcription manager, the engine, a worker and the speech library;
// and German speech through Whisper base, its language detected.
#include "model_cache.h"

#include "subprocess.h"
#include "json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using sonvera::test::run_process;

namespace {

const std::string executable = SONVERA_EXECUTABLE;
const std::string model_file = "moonshine-tiny-Q8_0.gguf";
const std::string model_id = "sonvera/moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf";
const std::string sentence = "The quick brown fox jumps over the lazy dog.";

std::vector<std::string> words_of(const std::string & text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// How many of the expected words the transcript has, in order (a word or two may be misheard).
std::size_t words_in_order(const std::string & expected, const std::string & heard) {
    const auto want = words_of(expected);
    const auto got = words_of(heard);
    std::size_t at = 0, found = 0;
    for (const auto & w : want) {
        for (std::size_t i = at; i < got.size(); ++i) {
            if (got[i] == w) {
                ++found;
                at = i + 1;
                break;
            }
        }
    }
    return found;
}

class RealModelJob : public ::testing::Test {
protected:
    // A data folder holding one installed model, and the spoken sentence as a 16 kHz WAV.
    void prepare(const std::string & file, const std::string & voice, const std::string & text) {
        ASSERT_TRUE(fs::exists(cached_model(file)))
            << "the trained model " << cached_model(file) << " is missing; run scripts/fetch-models";
        root = fs::temp_directory_path() / ("sonvera-real-job-" + std::to_string(::getpid()));
        fs::remove_all(root);
        const fs::path models = root / "xdg" / "org.sonvera.Sonvera" / "models";
        fs::create_directories(models);
        fs::copy_file(cached_model(file), models / file);
        wav = root / "speech.wav";
        const fs::path raw = root / "raw.wav";
        const std::string make = "espeak-ng -v " + voice + " -s 150 -w '" + raw.string() + "' '" + text +
                                 "' && sox -D '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() +
                                 "' pad 0.3 0.3";
        ASSERT_EQ(std::system(make.c_str()), 0) << "espeak-ng and sox are needed to make the speech";
    }
    void TearDown() override {
        if (!root.empty())
            fs::remove_all(root);
    }

    sonvera::test::ProcessResult run(const std::vector<std::string> & arguments) {
        return run_process(executable, arguments,
                           {{"XDG_DATA_HOME", (root / "xdg").string()}, {"HF_HOME", (root / "hf").string()}},
                           {"SPDLOG_LEVEL", "DISPLAY", "WAYLAND_DISPLAY"});
    }

    fs::path root;
    fs::path wav;
};

TEST_F(RealModelJob, ListsTheInstalledModelAndTranscribesSpeech) {
    ASSERT_NO_FATAL_FAILURE(prepare(model_file, "en-us", sentence));
    const auto listed = run({"--list-models"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    std::string line, shown_id;
    while (std::getline(lines, line))
        if (line.starts_with("  ✓  ")) {
            std::istringstream fields(line.substr(std::string("  ✓  ").size()));
            fields >> shown_id;
        }
    ASSERT_EQ(shown_id, model_id) << listed.out;
    // Checking that the model loads takes a worker; what it says stays in the log file, off the terminal.
    EXPECT_EQ(listed.err.find("[transcribe_worker]"), std::string::npos) << listed.err;
    EXPECT_EQ(listed.err.find("using cpu backend"), std::string::npos) << listed.err;

    const auto as_json = run({"--transcribe-file", wav.string(), "--model", shown_id, "--json"});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    ASSERT_TRUE(as_json.out.ends_with("}\n")) << as_json.out;
    auto report = sonvera::json::parse(as_json.out);
    ASSERT_TRUE(report) << as_json.out;
    const auto & object = report->as_object();
    EXPECT_EQ(object.find("model")->as_string(), model_id);
    EXPECT_EQ(object.find("requested_device")->as_string(), "settings");
    EXPECT_EQ(object.find("bound_backend")->as_string(), "CPU");
    EXPECT_TRUE(object.find("load_ms")->is_integer());
    EXPECT_TRUE(object.find("best_ms")->is_integer());
    ASSERT_EQ(object.find("transcribe_ms")->as_array().size(), 1u);
    EXPECT_TRUE(object.find("rtf")->is_number());
    EXPECT_TRUE(object.find("audio_secs")->is_float());
    const std::string text = object.find("text")->as_string();
    EXPECT_GE(words_in_order(sentence, text), words_of(sentence).size() - 2) << text;
    // Logs go to standard error only; the worker's lines come back through the engine.
    EXPECT_NE(as_json.err.find("Loaded murmex-cpp model"), std::string::npos) << as_json.err;

    const auto as_text = run({"--transcribe-file", wav.string(), "--model", shown_id});
    ASSERT_EQ(as_text.status, 0) << as_text.err;
    std::istringstream text_lines(as_text.out);
    std::string first, second, extra;
    std::getline(text_lines, first);
    std::getline(text_lines, second);
    EXPECT_FALSE(std::getline(text_lines, extra)) << as_text.out;
    EXPECT_TRUE(first.starts_with("model=" + model_id + " device=settings backend=CPU audio=")) << first;
    EXPECT_NE(first.find(" load="), std::string::npos) << first;
    EXPECT_NE(first.find(" best="), std::string::npos) << first;
    ASSERT_TRUE(second.starts_with("text: ")) << second;
    EXPECT_GE(words_in_order(sentence, second.substr(6)), words_of(sentence).size() - 2) << second;

    // The job stores nothing beside the models and its log.
    std::vector<std::string> entries;
    for (const auto & entry : fs::directory_iterator(root / "xdg" / "org.sonvera.Sonvera"))
        entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"logs", "models"}));
    std::vector<std::string> models;
    for (const auto & entry : fs::directory_iterator(root / "xdg" / "org.sonvera.Sonvera" / "models"))
        models.push_back(entry.path().filename().string());
    EXPECT_EQ(models, std::vector<std::string>{model_file});
}

// Files in the models folder that are empty or that the speech library refuses are listed as not
// usable; the trained model beside them stays installed.
TEST_F(RealModelJob, ListsEmptyAndDamagedModelFilesAsNotUsable) {
    ASSERT_NO_FATAL_FAILURE(prepare(model_file, "en-us", sentence));
    const fs::path models = root / "xdg" / "org.sonvera.Sonvera" / "models";
    std::ofstream(models / "empty-model.gguf").close();
    fs::copy_file(models / model_file, models / "cut-model.gguf");
    fs::resize_file(models / "cut-model.gguf", fs::file_size(models / model_file) / 2);
    const auto listed = run({"--list-models"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, std::string> line_of;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mark, id;
        if (fields >> mark >> id)
            line_of[id] = line;
    }
    EXPECT_TRUE(line_of[model_id].starts_with("  \u2713  ")) << listed.out;
    EXPECT_TRUE(line_of["empty-model"].starts_with("  \u2717  ")) << listed.out;
    EXPECT_TRUE(line_of["empty-model"].ends_with("[not usable: the model file is empty (0 bytes)]"))
        << listed.out;
    EXPECT_TRUE(line_of["cut-model"].starts_with("  \u2717  ")) << listed.out;
    // The library's own reason comes with the status.
    EXPECT_NE(line_of["cut-model"].find("[not usable: "), std::string::npos) << listed.out;
    EXPECT_NE(line_of["cut-model"].find("(status 4): "), std::string::npos) << listed.out;

    // Transcribing with the damaged file fails with one plain line: the library's reason, no path.
    const auto refused = run({"--transcribe-file", wav.string(), "--model", "cut-model"});
    EXPECT_EQ(refused.status, 1);
    const auto error_line = refused.err.substr(refused.err.rfind("error: "));
    EXPECT_TRUE(error_line.starts_with("error: load_model('cut-model') failed: gguf load error (status 4): "))
        << refused.err;
    EXPECT_EQ(std::count(error_line.begin(), error_line.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(error_line.find(models.string()), std::string::npos) << refused.err;
    EXPECT_EQ(error_line.find("ailed to load model"), std::string::npos) << refused.err;

    const auto as_json = run({"--list-models", "--json"});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    auto list = sonvera::json::parse(as_json.out);
    ASSERT_TRUE(list) << as_json.out;
    for (const auto & item : list->as_array()) {
        const auto & object = item.as_object();
        const std::string id = object.find("id")->as_string();
        const bool broken = id == "empty-model" || id == "cut-model";
        EXPECT_EQ(object.find("unusable_reason") != nullptr, broken) << id;
    }
}

// A fifth of a second of speech sends Moonshine tiny into repeating itself: the job keeps the text
// before the repetition, ends well and says the text was cut.
TEST_F(RealModelJob, AResultCutByTheRepetitionGuardSaysSo) {
    ASSERT_NO_FATAL_FAILURE(prepare(model_file, "en-us", sentence));
    const fs::path short_wav = root / "short.wav";
    const std::string make = "sox -D '" + (root / "raw.wav").string() + "' -r 16000 -c 1 -b 16 '" +
                             short_wav.string() + "' trim 0.5 0.2";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const auto as_text = run({"--transcribe-file", short_wav.string(), "--model", model_id});
    ASSERT_EQ(as_text.status, 0) << as_text.err;
    EXPECT_NE(as_text.out.find("\nnote: the output began repeating itself; the text before the repetition is "
                               "kept\n"),
              std::string::npos)
        << as_text.out;
    const auto as_json = run({"--transcribe-file", short_wav.string(), "--model", model_id, "--json"});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    auto report = sonvera::json::parse(as_json.out);
    ASSERT_TRUE(report) << as_json.out;
    const auto * cut = report->as_object().find("cut");
    ASSERT_NE(cut, nullptr) << as_json.out;
    EXPECT_EQ(cut->as_string(), "repetition");
}

// Whisper base with the language left to the model: the job prints the German transcript.
TEST_F(RealModelJob, TranscribesGermanSpeechWithWhisperBase) {
    const std::string german = "Guten Morgen und herzlich willkommen.";
    ASSERT_NO_FATAL_FAILURE(prepare("whisper-base-Q8_0.gguf", "de", german));
    const auto job =
        run({"--transcribe-file", wav.string(), "--model", "sonvera/whisper-base-gguf/whisper-base-Q8_0.gguf"});
    ASSERT_EQ(job.status, 0) << job.err;
    const std::size_t at = job.out.find("\ntext: ");
    ASSERT_NE(at, std::string::npos) << job.out;
    const std::string text = job.out.substr(at + 7);
    EXPECT_GE(words_in_order(german, text), words_of(german).size() - 1) << text;
}

} // namespace
