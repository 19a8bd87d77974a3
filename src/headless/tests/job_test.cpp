// The headless job against a double of its services, with a clock the test advances.
#include "headless/job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace sonvera;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the low byte first, as WAV files need on any host: 16000 is 0x3E80, so four bytes come
// out as 80 3E 00 00.
void write_le(std::ofstream & out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16 kHz mono 16-bit PCM file with these samples.
fs::path write_pcm_wav(const std::string & name, const std::vector<std::int16_t> & samples) {
    // The process id keeps test processes running side by side from overwriting each other's file;
    // within one process the names must differ.
    const fs::path path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".wav");
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: of the 44-byte header 36 remain, plus the
    // samples. Three samples take 6 bytes, so 42 is written.
    write_le(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    // The format chunk is 16 bytes long: PCM, one channel, 16000 frames a second, 32000 bytes a
    // second (16000 x 2), 2 bytes a frame and 16 bits a sample. The rate fields must agree with
    // each other if one is changed.
    write_le(out, 16, 4);
    write_le(out, 1, 2);
    write_le(out, 1, 2);
    write_le(out, 16000, 4);
    write_le(out, 32000, 4);
    write_le(out, 2, 2);
    write_le(out, 16, 2);
    out.write("data", 4);
    write_le(out, data, 4);
    // Going through the unsigned 16-bit type keeps the bit pattern of negative samples: -32768
    // becomes 0x8000 and is written as 00 80.
    for (const std::int16_t s : samples)
        write_le(out, static_cast<std::uint16_t>(s), 2);
    return path;
}

// Plays the engine without taking real time: loads and runs move the test's clock forward by set
// amounts, so the durations the job measures are exact numbers. The clock pointer must be set
// before the first call, which FakeServices does in its constructor.
struct FakeTranscriber final : headless::BatchTranscriber {
    Clock::time_point * clock = nullptr;
    std::vector<std::int64_t> run_ms; // what each run takes, in turn
    std::int64_t load_ms = 0;
    std::vector<std::string> load_failures; // each load takes the next; "" succeeds
    bool unload_after_each_run = false;
    std::optional<std::string> transcribe_failure;
    bool loaded = false;
    int loads = 0, runs = 0, unloads = 0;
    std::vector<std::size_t> sample_counts;
    std::vector<float> last_samples;

    std::expected<void, std::string> load_model(const std::string &, std::optional<std::uint64_t>) override {
        // Counted before the outcome is known, so a failed load also uses up its entry in
        // load_failures, adds to loads and takes load_ms on the clock. Loads past the end of the
        // list succeed.
        const std::size_t n = static_cast<std::size_t>(loads++);
        *clock += std::chrono::milliseconds(load_ms);
        if (n < load_failures.size() && !load_failures[n].empty())
            return std::unexpected(load_failures[n]);
        loaded = true;
        return {};
    }
    std::optional<worker_protocol::LoadedInfo> loaded_model_info() const override {
        if (!loaded)
            return std::nullopt;
        worker_protocol::LoadedInfo info;
        info.backend = "CPU";
        return info;
    }
    worker_protocol::OutputCut cut = worker_protocol::OutputCut::None;

    std::expected<headless::BatchText, std::string> transcribe(std::vector<float> samples,
                                                               Clock::time_point) override {
        // A set failure returns before anything is recorded: runs, sample_counts and the clock
        // stay as they were.
        if (transcribe_failure)
            return std::unexpected(*transcribe_failure);
        sample_counts.push_back(samples.size());
        last_samples = samples;
        // k counts from zero: the first run takes run_ms[0] and answers "run 1". Runs past the end
        // of run_ms take no time.
        const std::size_t k = static_cast<std::size_t>(runs++);
        *clock += std::chrono::milliseconds(k < run_ms.size() ? run_ms[k] : 0);
        // Imitates a model that is unloaded between runs, so that the job has to notice it through
        // loaded_model_info and load again.
        if (unload_after_each_run)
            loaded = false;
        return headless::BatchText{"run " + std::to_string(k + 1), cut};
    }
    void unload_model() override {
        // Counts the calls themselves, whether or not a model was loaded.
        ++unloads;
        loaded = false;
    }
};

// The job's whole surroundings in one object. The transcriber points at this object's own clock,
// and now() reads the same one, so time moves only when the fake loads or runs. A copy would still
// point at the first object's clock, so it is passed by reference.
struct FakeServices final : headless::JobServices {
    Clock::time_point clock = Clock::time_point{} + std::chrono::hours(1);
    FakeTranscriber fake;
    std::expected<std::vector<worker_protocol::DeviceInfo>, std::string> devices =
        std::vector<worker_protocol::DeviceInfo>{};
    std::vector<models::ModelInfo> models;
    std::string selected;

    FakeServices() { fake.clock = &clock; }
    std::expected<std::vector<worker_protocol::DeviceInfo>, std::string> list_compute_devices() override {
        return devices;
    }
    std::vector<models::ModelInfo> available_models() override { return models; }
    std::map<std::string, std::string> unusable; // model id -> reason
    std::vector<std::string> asked_about;
    std::optional<std::string> unusable_reason(const models::ModelInfo & m) override {
        // Remembers the order of the questions, so a test can check which models were looked at
        // and which were left alone.
        asked_about.push_back(m.id);
        const auto found = unusable.find(m.id);
        return found == unusable.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::string selected_model() override { return selected; }
    headless::BatchTranscriber & transcriber() override { return fake; }
    Clock::time_point now() override { return clock; }
};

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the real job code and catches both streams. The services keep their state between calls, so
// counters such as runs and unloads go on from the previous call unless the test resets them.
Outcome run(FakeServices & services, const cli::CliArgs & args) {
    std::ostringstream out, err;
    const int status = headless::run_cli_mode(services, args, out, err);
    return {status, out.str(), err.str()};
}

models::ModelInfo model(std::string id, std::string name, bool downloaded, bool recommended) {
    models::ModelInfo m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.is_downloaded = downloaded;
    m.is_recommended = recommended;
    return m;
}

} // namespace

TEST(HeadlessJob, DeviceListFormats) {
    FakeServices services;
    worker_protocol::DeviceInfo cpu;
    cpu.name = "CPU";
    cpu.description = "AMD EPYC";
    cpu.kind = "cpu";
    cpu.index = 0;
    // One byte short of 4 MiB (4,194,303 bytes), to show that the size is rounded down: 3MB is
    // expected.
    cpu.memory_total = 3 * 1'048'576 + 1'048'575;
    // Has no description, index or memory size: the device name then takes the place of the
    // description, the index prints as "-" and the memory as 0MB.
    worker_protocol::DeviceInfo bare;
    bare.name = "Accel";
    bare.kind = "accel";
    services.devices = std::vector{cpu, bare};
    cli::CliArgs args;
    args.list_devices = true;
    args.list_models = true; // not printed without a file
    auto result = run(services, args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "murmex-cpp compute devices:\n"
                          "  index=0 kind=cpu name=AMD EPYC vram=3MB\n"
                          "  index=- kind=accel name=Accel vram=0MB\n");

    services.devices = std::vector<worker_protocol::DeviceInfo>{};
    EXPECT_EQ(run(services, args).out, "No murmex-cpp compute devices registered.\n");

    services.devices = std::unexpected(std::string("no worker"));
    result = run(services, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The cause "no worker" is not repeated on stderr; the message points to the log instead.
    EXPECT_EQ(result.err, "error: compute devices could not be listed (see the log for why)\n");
}

TEST(HeadlessJob, ModelListPadsIdsAndMarksInstalled) {
    FakeServices services;
    services.models = {model("long-model-id", "Long", true, true), model("short", "Short", false, false)};
    cli::CliArgs args;
    args.list_models = true;
    auto result = run(services, args);
    EXPECT_EQ(result.status, 0);
    // Ids are padded to the longest one: "short" is filled up to the 13 characters of
    // "long-model-id" so that the names line up.
    EXPECT_EQ(result.out, "Available models (\u2713 = installed):\n"
                          "  \u2713  long-model-id  Long  [recommended]\n"
                          "     short          Short\n");

    services.models.clear();
    EXPECT_EQ(run(services, args).out, "No models available.\n");
    args.json = true;
    // With JSON an empty list must still be a valid document, not the sentence above.
    EXPECT_EQ(run(services, args).out, "[]\n");
}

TEST(HeadlessJob, ModelListMarksDownloadedFilesThatCannotBeUsed) {
    FakeServices services;
    services.models = {model("empty", "Empty", true, false), model("good", "Good", true, true),
                       model("absent", "Absent", false, false)};
    services.unusable["empty"] = "the model file is empty (0 bytes)";
    cli::CliArgs args;
    args.list_models = true;
    auto result = run(services, args);
    EXPECT_EQ(result.status, 0);
    // Three states are told apart: a cross for a file that is there but cannot be used, a tick for
    // a usable one, and blanks for one that was not downloaded.
    EXPECT_EQ(result.out, "Available models (\u2713 = installed):\n"
                          "  \u2717  empty   Empty  [not usable: the model file is empty (0 bytes)]\n"
                          "  \u2713  good    Good  [recommended]\n"
                          "     absent  Absent\n");
    // Only files that are there are tried.
    EXPECT_EQ(services.asked_about, (std::vector<std::string>{"empty", "good"}));

    args.json = true;
    result = run(services, args);
    EXPECT_NE(result.out.find("\"unusable_reason\": \"the model file is empty (0 bytes)\""),
              std::string::npos)
        << result.out;
    // The first and the last match being the same place means the key occurs once: the usable and
    // the absent model leave it out.
    EXPECT_EQ(result.out.find("unusable_reason"), result.out.rfind("unusable_reason")) << result.out;
}

TEST(HeadlessJob, ATextCutShortByAGuardSaysSo) {
    FakeServices services;
    services.selected = "picked";
    services.fake.cut = worker_protocol::OutputCut::Repetition;
    const fs::path wav = write_pcm_wav("cut", std::vector<std::int16_t>(16000, 100));
    cli::CliArgs args;
    args.transcribe_file = wav.string();
    auto result = run(services, args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("text: run 1\nnote: the output began repeating itself; the text before the "
                              "repetition is kept\n"),
              std::string::npos)
        << result.out;
    args.json = true;
    services.fake.cut = worker_protocol::OutputCut::Truncated;
    result = run(services, args);
    // No space after the colon: the report is compact JSON, unlike the indented model list.
    EXPECT_NE(result.out.find("\"cut\":\"truncated\""), std::string::npos) << result.out;
}

TEST(HeadlessJob, RepeatedRunsReportTheFastestAndTheLastText) {
    FakeServices services;
    services.selected = "picked";
    services.fake.load_ms = 250;
    // The second run is the fastest, so best_ms is 20. The clip is 16000 samples at 16 kHz, 1.0 s,
    // and 1.0 / 0.020 gives the rate 50. The text comes from the last run, not the fastest one.
    services.fake.run_ms = {40, 20, 30};
    const fs::path wav = write_pcm_wav("repeat", std::vector<std::int16_t>(16000, 100));
    cli::CliArgs args;
    args.transcribe_file = wav.string();
    args.repeat = 3;
    args.json = true;
    auto result = run(services, args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "{\"audio_secs\":1.0,\"best_ms\":20,\"bound_backend\":\"CPU\",\"load_ms\":250,"
                          "\"model\":\"picked\",\"requested_device\":\"settings\",\"rtf\":50.0,"
                          "\"text\":\"run 3\",\"transcribe_ms\":[40,20,30]}\n");
    // Each run must get the whole clip again, although the samples are handed over by value.
    EXPECT_EQ(services.fake.sample_counts, (std::vector<std::size_t>{16000, 16000, 16000}));
    EXPECT_EQ(services.fake.unloads, 1);

    args.json = false;
    args.repeat = 0; // runs once
    args.device_index = 2;
    args.model = "given";
    // Starts the fake's list again at 40 ms, which gives the rate 1.0 / 0.040 = 25. Without the
    // reset the run would be the fourth, past the end of run_ms, and would answer "run 4" after 0
    // ms.
    services.fake.runs = 0;
    result = run(services, args);
    EXPECT_EQ(result.out,
              "model=given device=index 2 backend=CPU audio=1.00s load=250ms best=40ms rtf=25.00x\n"
              "text: run 1\n");
    fs::remove(wav);
}

TEST(HeadlessJob, EmptyAudioGivesZeroLengthAndRate) {
    FakeServices services;
    // A header with no samples is a valid file: the model still runs, and the rate is 0.00 rather
    // than the undefined 0 / 0.
    const fs::path wav = write_pcm_wav("empty", {});
    cli::CliArgs args;
    args.transcribe_file = wav.string();
    args.model = "m";
    const auto result = run(services, args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "model=m device=settings backend=CPU audio=0.00s load=0ms best=0ms rtf=0.00x\ntext: run 1\n");
    fs::remove(wav);
}

TEST(HeadlessJob, SamplesAreScaledBy32767) {
    FakeServices services;
    const fs::path wav = write_pcm_wav("scale", {32767, -32768, 0});
    cli::CliArgs args;
    args.transcribe_file = wav.string();
    args.model = "m";
    ASSERT_EQ(run(services, args).status, 0);
    ASSERT_EQ(services.fake.last_samples.size(), 3u);
    EXPECT_EQ(services.fake.last_samples[0], 1.0f);
    // -32768 / 32767 is about -1.00003, just outside the usual range, and it is not clamped.
    // Dividing by 32768 would fail here and on the line above, where full scale must be exactly 1.
    EXPECT_LT(services.fake.last_samples[1], -1.0f);
    EXPECT_EQ(services.fake.last_samples[2], 0.0f);
    fs::remove(wav);
}

TEST(HeadlessJob, FailuresStopAtTheFirstError) {
    const fs::path wav = write_pcm_wav("fail", std::vector<std::int16_t>(160, 1));
    cli::CliArgs args;
    args.transcribe_file = wav.string();
    args.model = "m";
    args.repeat = 2;
    {
        FakeServices services;
        // The first load fails, so no run may start.
        services.fake.load_failures = {"Model not available: m"};
        const auto result = run(services, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "error: load_model('m') failed: Model not available: m\n");
        EXPECT_EQ(services.fake.runs, 0);
    }
    {
        FakeServices services;
        services.fake.unload_after_each_run = true; // the idle rule unloaded it between runs
        // The empty entry lets the first load succeed; the second entry meets the reload before
        // run 2. Run 1 did finish, yet no partial report may be printed.
        services.fake.load_failures = {"", "worker died"};
        const auto result = run(services, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "error: reload before run 2 failed: worker died\n");
        EXPECT_EQ(result.out, "");
    }
    {
        FakeServices services;
        services.fake.unload_after_each_run = true;
        const auto result = run(services, args);
        EXPECT_EQ(result.status, 0);
        // One load at the start and one before run 2; the unload after the last run is not
        // followed by another.
        EXPECT_EQ(services.fake.loads, 2);
    }
    {
        FakeServices services;
        services.fake.transcribe_failure = "engine busy";
        // Changes the arguments shared by the blocks above, so a block added after this one would
        // print the model list too.
        args.list_models = true;
        services.models = {model("a", "A", false, false)};
        const auto result = run(services, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "error: transcribe failed: engine busy\n");
        EXPECT_TRUE(result.out.starts_with("Available models")) << "earlier steps stay printed";
        EXPECT_EQ(services.fake.unloads, 1) << "the model is unloaded whatever the status";
    }
    fs::remove(wav);
}

TEST(HeadlessJob, NothingAskedDoesNothing) {
    FakeServices services;
    cli::CliArgs args;
    // The JSON switch only shapes output and is no job by itself, so not even an empty document is
    // printed.
    args.json = true;
    const auto result = run(services, args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}
