// What the real worker hands on when a family's run ends cut by its budget or its repetition guard: the
// text before the decoder's loop, never the loop. Each case loops today: the trained Moonshine models on
// a fraction of a second of speech, and every family whose decoder can be cut on its small random
// model from the repository, fed seeded noise.
#include "worker/tests/worker_child.h"

#include "support/wav_file.h"

#include <murmex.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace sonvera::worker::testing {
namespace {

namespace fs = std::filesystem;
using namespace worker_protocol;

// Lower-case words without punctuation.
std::vector<std::string> words_of(const std::string & text) {
    // The list starts with one empty word, and a space opens another only when the last one has
    // letters. So "a - b" gives "a" and "b": the dash adds nothing and the second space finds the
    // word still empty. What is left empty at the end is removed, and an empty text gives no
    // words.
    std::vector<std::string> words(1);
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!words.back().empty())
                words.emplace_back();
        } else if (!std::ispunct(static_cast<unsigned char>(c))) {
            words.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (words.back().empty())
        words.pop_back();
    return words;
}

// The length of a phrase the words end in twice in a row, 0 when they end in none.
std::size_t repeated_ending(const std::vector<std::string> & words) {
    // The shortest phrase wins, and 2 * n stays within the list so that both copies exist. For "we
    // went home we went home" n = 1 compares "home" with "went", n = 2 "went home" with "home we",
    // and n = 3 matches, giving 3.
    for (std::size_t n = 1; 2 * n <= words.size(); ++n)
        if (std::equal(words.end() - static_cast<long>(n), words.end(),
                       words.end() - static_cast<long>(2 * n)))
            return n;
    return 0;
}

// Whether the bytes are well-formed UTF-8: the worker replaces broken sequences before it answers.
bool valid_utf8(const std::string & text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the sequence; 0 marks a byte that can't start one,
        // such as a continuation byte. For 谢 (E8 B0 A2) the lead gives 3, and the two bytes after
        // it both have 10 as their top bits.
        const std::size_t length = lead < 0x80                   ? 1
                                   : lead >= 0xC2 && lead < 0xE0 ? 2
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                 : 0;
        // A run cut by its budget can stop inside a character, so the last sequence may be shorter
        // than its lead byte says.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// The -1 stays when the model or the session could not be made, and the test then stops at its
// check for a cut run.
struct LibraryRun {
    int status = -1;
    std::string text;
};

// The library's own run of the same samples, on the defaults the worker uses for a plain run.
LibraryRun run_library(const std::string & model_path, const std::vector<float> & samples) {
    LibraryRun run;
    murmex_init_backends_default();
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    murmex_model * model = nullptr;
    if (murmex_model_load_file(model_path.c_str(), &load, &model) != MURMEX_STATUS_OK)
        return run;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, nullptr, &session) == MURMEX_STATUS_OK) {
        murmex_run_params params;
        murmex_run_params_init(&params);
        run.status = murmex_run(session, samples.data(), static_cast<int>(samples.size()), &params);
        // The text is taken whatever the status, because the runs wanted here are those that did
        // not end normally. It is copied into the string while the session still exists.
        run.text = murmex_full_text(session);
        murmex_session_free(session);
    }
    murmex_model_free(model);
    return run;
}

// At 16000 samples a second, 3.0 seconds are 48000 samples. The seed is fixed because a case
// depends on these very samples making the decoder run into its limit.
std::vector<float> seeded_noise(double seconds) {
    std::mt19937 random(7);
    std::normal_distribution<float> white(0.0f, 0.1f);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (float & s : samples)
        s = white(random);
    return samples;
}

// `seconds` of the espeak-ng pangram from half a second in.
std::vector<float> speech_slice(double seconds) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / ("sonvera-worker-loop-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The parts are joined by &&, so a missing tool gives a non-zero result and an empty slice.
    // The -D turns off dithering, which would add noise to the samples, and the second number of
    // trim is a length: 0.5 and 0.2 take the speech from 0.5 to 0.7 seconds.
    const std::string make = "cd '" + dir.string() +
                             "' && espeak-ng -v en-us -s 150 -w raw.wav 'The quick brown fox jumps over the "
                             "lazy dog.' && sox -D raw.wav -r 16000 -c 1 -b 16 slice.wav trim 0.5 " +
                             std::to_string(seconds);
    std::vector<float> samples;
    if (std::system(make.c_str()) == 0)
        samples = test_support::read_wav((dir / "slice.wav").string());
    // The directory goes whether or not the commands succeeded; the samples are in memory by then.
    fs::remove_all(dir);
    return samples;
}

struct Case {
    std::string name;
    std::string model;
    bool speech = false; // a slice of speech, else seeded noise
    double seconds = 1.0;
};

// Each case runs the same samples twice, once by the library here and once by the worker. The
// library's text shows what the decoder really wrote, loop included, and the worker's answer is
// measured against it.
TEST(WorkerLoopAnswers, ACutRunHandsOnTheTextBeforeTheLoop) {
    // Trained models come from the model cache, the small random ones from the source tree.
    const std::string trained = SONVERA_MODEL_CACHE;
    const std::string small = SPEECH_SOURCE_DIR;
    const Case cases[] = {
        {"moonshine tiny", trained + "/moonshine-tiny-Q8_0.gguf", true, 0.2},
        {"moonshine base", trained + "/moonshine-base-Q8_0.gguf", true, 0.4},
        {"moonshine streaming", small + "/src/arch/moonshine_streaming/tests/golden/small-F32.gguf", false,
         3.0},
        {"canary", small + "/src/arch/canary/tests/golden/canary_single.gguf", false, 1.0},
        {"canary-qwen", small + "/src/arch/canary_qwen/tests/golden/canary_qwen.gguf", false, 1.0},
        {"cohere", small + "/src/arch/cohere/tests/golden/cohere.gguf", false, 1.0},
        {"funasr-nano", small + "/src/arch/funasr_nano/tests/golden/funasr_nano.gguf", false, 1.0},
        {"granite speech", small + "/src/arch/granite/tests/golden/granite.gguf", false, 1.0},
        {"moss", small + "/src/arch/moss/tests/golden/moss.gguf", false, 1.0},
        {"qwen3-asr", small + "/src/arch/qwen3_asr/tests/golden/qwen3_asr.gguf", false, 1.0},
        {"voxtral", small + "/src/arch/voxtral/tests/golden/voxtral.gguf", false, 1.0},
    };
    for (const Case & c : cases) {
        ASSERT_TRUE(fs::exists(c.model)) << c.model << " is missing (trained models: scripts/fetch-models)";
        const std::vector<float> samples = c.speech ? speech_slice(c.seconds) : seeded_noise(c.seconds);
        ASSERT_FALSE(samples.empty()) << c.name << ": espeak-ng and sox are needed to make the speech";

        const LibraryRun library = run_library(c.model, samples);
        // A run that ended normally would have no loop to cut and would prove nothing about the
        // worker, so the case stops here instead of passing.
        ASSERT_TRUE(library.status == MURMEX_STATUS_OUTPUT_TRUNCATED ||
                    library.status == MURMEX_STATUS_OUTPUT_REPETITION)
            << c.name << ": the run no longer ends cut (status " << library.status << ")";

        // A new worker for each case keeps one family's model and state away from the next; the
        // destructor ends it at the end of the turn.
        WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker", "--cpu-only"});
        const auto loaded = worker.ask(request::Load{c.model, BackendKind::Cpu, {}});
        ASSERT_TRUE(loaded && std::holds_alternative<response::Loaded>(*loaded))
            << c.name << worker.stderr_text();
        const auto answer = worker.ask(request::Run{}, samples);
        ASSERT_TRUE(answer && std::holds_alternative<response::Transcript>(*answer))
            << c.name << ": " << worker.stderr_text();
        const Transcript & transcript = std::get<response::Transcript>(*answer).transcript;
        // The caller must also be told that the text is not the whole of the speech.
        EXPECT_NE(transcript.cut, OutputCut::None) << c.name;

        // Words are compared rather than characters, since the cut may leave other punctuation or
        // spacing at the end.
        const auto handed = words_of(transcript.text);
        const auto partial = words_of(library.text);
        EXPECT_EQ(repeated_ending(handed), 0u)
            << c.name << ": the text handed on still loops: " << transcript.text;
        // This one must stop the test: the comparison below reads as many words from the library's
        // text as the worker handed on, and would run past its end.
        ASSERT_LE(handed.size(), partial.size()) << c.name;
        // In broken text the worker has replaced bytes that the library's text still holds, so the
        // words could differ without any fault in the cut.
        if (valid_utf8(library.text)) {
            EXPECT_TRUE(std::equal(handed.begin(), handed.end(), partial.begin()))
                << c.name << ": the text handed on is not the start of the run's text";
        }
        // When the library's own words end in a repeat, something must have been dropped. From "no
        // no no no" the worker may hand on "no", 1 word against 4. A run can also be cut without
        // such an ending, and then equal lengths are right.
        if (repeated_ending(partial) != 0) {
            EXPECT_LT(handed.size(), partial.size()) << c.name << ": the loop was kept: " << transcript.text;
        }
        // A single segment covers the whole transcript, so the cut must have reached it too;
        // otherwise the loop would come back through the segments.
        if (transcript.segments.size() == 1) {
            EXPECT_EQ(transcript.segments.front().text, transcript.text) << c.name;
        }
    }
}

} // namespace
} // namespace sonvera::worker::testing
