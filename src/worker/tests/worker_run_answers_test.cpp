// What the real worker answers for a broken model file, too little audio and an output its guard cut,
// on the real speech library and a trained Moonshine model.
#include "worker/tests/worker_child.h"

#include "support/wav_file.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace sonvera::worker::testing {
namespace {

namespace fs = std::filesystem;
using namespace worker_protocol;

// Each test here loads this model file or a damaged copy of it. The file itself is only read; the
// damaged bytes go to a temporary file.
const std::string tiny_model = std::string(SONVERA_MODEL_CACHE) + "/moonshine-tiny-Q8_0.gguf";

std::string transcript_text(const std::optional<Response> & answer) {
    // The placeholder is not empty, so a missing answer or an Error cannot pass a comparison with
    // "".
    if (!answer || !std::holds_alternative<response::Transcript>(*answer))
        return "<no transcript>";
    return std::get<response::Transcript>(*answer).transcript.text;
}

struct TempFile {
    // The name depends only on the process id, so at most one TempFile may be alive at a time. The
    // tests keep to this by making one inside each loop pass, where it is removed before the next
    // is created.
    fs::path path = fs::temp_directory_path() / ("sonvera-worker-answers-" + std::to_string(::getpid()));
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // worker finds the whole file.
    explicit TempFile(const std::string & bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    ~TempFile() { fs::remove(path); }
};

TEST(WorkerAnswers, ABrokenModelFileNamesWhatTheLibraryFoundWrong) {
    std::string bytes;
    {
        std::ifstream in(tiny_model, std::ios::binary);
        ASSERT_TRUE(in) << tiny_model << " is missing; run scripts/fetch-models";
        // The first 5000 bytes keep the real header's start, so this case gets past the magic
        // check that stops the other one. Its expected text therefore ends at the status and
        // leaves the cause open.
        bytes.resize(5000);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    struct Case {
        std::string bytes;
        std::string cause;
    };
    const Case cases[] = {
        {"XXXX not a model file at all", "gguf load error (status 4): gguf_init_from_reader: invalid magic"},
        {bytes, "gguf load error (status 4): "},
    };
    for (const Case & c : cases) {
        // Declared before the worker, so it is destroyed after it: the file stays on disk for as
        // long as the child may read it.
        TempFile file(c.bytes);
        WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker", "--cpu-only"});
        const std::string error = worker.ask_error(request::Load{file.path.string(), BackendKind::Cpu, {}});
        const std::string status_only = "Failed to load model: model load failed: load " +
                                        file.path.string() + ": gguf load error (status 4)";
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        // The 2 stands for the ": " that follows the status. An error ending in "(status 4): " has
        // exactly that size and fails, which the search above would let through for the cut-off
        // file.
        EXPECT_GT(error.size(), status_only.size() + 2) << "no cause after the status: " << error;
    }
}

// The model with the first value of one of its float tensors replaced by `bits`.
std::string with_poisoned_value(std::uint32_t bits) {
    std::ifstream in(tiny_model, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // no_alloc is true and no ggml context is asked for, so only the metadata is parsed. The
    // tensor bytes come from the copy read above.
    gguf_init_params params{true, nullptr};
    gguf_context * gguf = gguf_init_from_file(tiny_model.c_str(), params);
    if (gguf == nullptr)
        return {};
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
        // Only in an F32 tensor are the first four bytes one plain float. In a quantised tensor
        // the same write would change packed block data instead of making a NaN or infinity.
        if (gguf_get_tensor_type(gguf, i) != GGML_TYPE_F32)
            continue;
        // Tensor offsets count from the start of the data section, so the section's own offset in
        // the file is added. With a section at 4096 and a tensor at 512, the value sits at byte
        // 4608 of the file.
        const std::size_t at = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, i);
        std::memcpy(bytes.data() + at, &bits, sizeof bits);
        break;
    }
    gguf_free(gguf);
    return bytes;
}

TEST(WorkerAnswers, AModelWithANonFiniteWeightIsRefusedAtLoadSayingSo) {
    ASSERT_TRUE(fs::exists(tiny_model)) << tiny_model << " is missing; run scripts/fetch-models";
    for (const std::uint32_t bits : {0x7FC00000u, 0xFF800000u}) { // NaN, minus infinity
        const std::string bytes = with_poisoned_value(bits);
        // An empty string means that the metadata of the model could not be parsed.
        ASSERT_FALSE(bytes.empty());
        TempFile file(bytes);
        WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker", "--cpu-only"});
        const std::string error = worker.ask_error(request::Load{file.path.string(), BackendKind::Cpu, {}});
        EXPECT_NE(error.find("gguf load error (status 4): "), std::string::npos) << error;
        EXPECT_NE(error.find("holds NaN or infinite values; the model file is damaged"), std::string::npos)
            << error;
    }
}

// GoogleTest builds a new fixture object for each test, so each one has its own child process with
// the model freshly loaded. A failed assertion in SetUp keeps the test body from running.
class TinyModelWorker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(tiny_model)) << tiny_model << " is missing; run scripts/fetch-models";
        auto loaded = worker.ask(request::Load{tiny_model, BackendKind::Cpu, {}});
        ASSERT_TRUE(loaded && std::holds_alternative<response::Loaded>(*loaded)) << worker.stderr_text();
    }
    WorkerChild worker{SONVERA_EXECUTABLE, {"--transcribe-worker", "--cpu-only"}};
};

TEST_F(TinyModelWorker, TooLittleAudioForTheModelIsAResultWithoutText) {
    // At the 16 kHz of the speech test below, even the longest of these, 400 samples, lasts only
    // 25 ms.
    for (std::size_t count : {1u, 200u, 400u}) {
        std::vector<float> samples(count);
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.2f);
        const auto answer = worker.ask(request::Run{}, samples);
        EXPECT_EQ(transcript_text(answer), "") << count << " samples: " << worker.stderr_text();
    }
    // The worker still transcribes afterwards.
    const auto answer = worker.ask(request::Run{}, std::vector<float>(16000, 0.0f));
    // Only the kind of answer matters here; what the model makes of a second of silence is left
    // open.
    ASSERT_TRUE(answer && std::holds_alternative<response::Transcript>(*answer)) << worker.stderr_text();
}

TEST_F(TinyModelWorker, ARunItsGuardCutAnswersTheTextBeforeTheCut) {
    // A fifth of a second of speech sends this model into repeating itself until the guard stops it.
    const fs::path dir = fs::temp_directory_path() / ("sonvera-worker-cut-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string make =
        "cd '" + dir.string() +
        "' && espeak-ng -v en-us -s 150 -w raw.wav 'The quick brown fox jumps over the lazy "
        "dog.' && sox -D raw.wav -r 16000 -c 1 -b 16 short.wav trim 0.5 0.2";
    // The commands are joined by &&, so the status is 0 only when both programs ran and succeeded.
    // sox's -D turns dithering off, which keeps random noise out of the samples.
    ASSERT_EQ(std::system(make.c_str()), 0) << "espeak-ng and sox are needed to make the speech";
    const std::vector<float> samples = test_support::read_wav((dir / "short.wav").string());
    fs::remove_all(dir);
    // 0.2 s at 16000 samples per second is 3200. Any other count means that the trim or the rate
    // conversion did not give the intended clip.
    ASSERT_EQ(samples.size(), 3200u);
    const auto answer = worker.ask(request::Run{}, samples);
    ASSERT_TRUE(answer && std::holds_alternative<response::Transcript>(*answer))
        << (answer && std::holds_alternative<response::Error>(*answer)
                ? std::get<response::Error>(*answer).message
                : std::string("no answer"));
    EXPECT_NE(std::get<response::Transcript>(*answer).transcript.text, "");
    EXPECT_EQ(std::get<response::Transcript>(*answer).transcript.cut, OutputCut::Repetition);
    // The log line travels on the worker's standard error, which may arrive after its answer.
    bool said = false;
    // Looks up to 100 times with 100 ms between looks, so it gives up after about ten seconds.
    // Every look goes through all the lines so far, so a line that came before the answer is found
    // as well.
    for (int wait = 0; wait < 100 && !said; ++wait) {
        for (const std::string & line : worker.log_lines())
            said = said || line.find("answering the text before the cut") != std::string::npos;
        if (!said)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(said) << worker.stderr_text();
}

} // namespace
} // namespace sonvera::worker::testing
