// The engine with real worker processes: the application's own executable lists the devices, and the
// worker built with the speech library's test family loads a fixture model and transcribes.
#include "engine_supervisor/device_listing.h"
#include "engine_supervisor/engine_supervisor.h"
#include "engine_supervisor/model_check.h"
#include "fake_family.h"
#include "log_capture.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace sonvera::engine_supervisor::testing {
namespace {

using namespace worker_protocol;
namespace fs = std::filesystem;

class RealWorker : public ::testing::Test {
protected:
    void SetUp() override {
        capture_logs();
        // The process id keeps test processes that run at the same time out of each other's
        // directory, which TearDown deletes whole.
        dir_ = fs::temp_directory_path() / ("sonvera-engine-real-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        model_ = (dir_ / "fixture.gguf").string();
        ASSERT_TRUE(fake_family::write_model_file(model_));
    }
    void TearDown() override { fs::remove_all(dir_); }

    static EngineConfig config(const char * program) {
        EngineConfig config;
        config.launch.program = program;
        // value() throws if the program can't be identified, so a bad path ends the test before a
        // worker is launched.
        config.identity = identify_executable(program).value();
        return config;
    }

    fs::path dir_;
    std::string model_;
};

TEST_F(RealWorker, LoadsAFixtureModelAndTranscribes) {
    EngineSupervisor engine(config(FAKE_FAMILY_WORKER));
    auto loaded = engine.load(model_, {}, BackendKind::Auto);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->arch, "fake_family");
    EXPECT_FALSE(loaded->on_gpu);
    // One second of audio at 16 kHz; the test family's transcript repeats the sample count, which
    // shows that all samples crossed the process boundary.
    auto transcript = engine.run(std::vector<float>(16000, 0.25f), RunOptions{}, engine.generation());
    ASSERT_TRUE(transcript) << to_string(transcript.error());
    EXPECT_EQ(transcript->text, "heard 16000 samples");
    // A missing file is the worker's own error, and the engine is empty after it.
    auto missing = engine.load((dir_ / "missing.gguf").string(), {}, BackendKind::Cpu);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing.gguf"), std::string::npos) << missing.error();
    // The earlier successful load doesn't survive the failed one: no model remains loaded.
    EXPECT_EQ(engine.loaded_info(), std::nullopt);
}

TEST_F(RealWorker, TheLoadCheckLoadsInAWorkerOfItsOwnAndGivesTheLibrarysReason) {
    // This engine is never asked to load anything. It is here to show, below, that the check
    // leaves an engine's state alone.
    EngineSupervisor engine(config(FAKE_FAMILY_WORKER));
    auto checked = check_model_loads(config(FAKE_FAMILY_WORKER), model_);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->arch, "fake_family");
    EXPECT_EQ(engine.loaded_info(), std::nullopt);

    // The same file with a NaN for its first weight.
    const std::string damaged = (dir_ / "nan.gguf").string();
    fs::copy_file(model_, damaged);
    {
        // With no_alloc set and no context to fill, only the file's metadata is read, which is
        // enough to find the tensor.
        gguf_init_params params{true, nullptr};
        gguf_context * gguf = gguf_init_from_file(model_.c_str(), params);
        ASSERT_NE(gguf, nullptr);
        // A tensor's offset counts from the start of the data section, so the two are added to get
        // the position in the file.
        const auto at = static_cast<std::streamoff>(
            gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, gguf_find_tensor(gguf, "fake.gain")));
        gguf_free(gguf);
        // Opening for both reading and writing keeps the existing contents; writing alone would
        // truncate the file. The stream closes at the end of this block, so the changed bytes are
        // in the file before the check reads it.
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        file.seekp(at);
        file.write(reinterpret_cast<const char *>(&nan), sizeof nan);
    }
    const auto check = model_load_check(config(FAKE_FAMILY_WORKER));
    // The undamaged file passes through the same check first, so the refusal that follows can only
    // come from the changed weight.
    EXPECT_TRUE(check(model_));
    auto refused = check(damaged);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("gguf load error (status 4): "), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("tensor \"fake.gain\" holds NaN or infinite values"), std::string::npos)
        << refused.error();
}

TEST_F(RealWorker, TheApplicationsWorkerListsTheCpu) {
    EngineSupervisor engine(config(SONVERA_EXECUTABLE));
    auto devices = list_compute_devices_via_worker(*engine.shared());
    ASSERT_TRUE(devices);
    ASSERT_FALSE(devices->empty());
    // Only the CPU is required, because which other devices are listed depends on the machine.
    bool cpu = false;
    for (const auto & device : *devices)
        cpu = cpu || device.device_type == DeviceKind::Cpu;
    EXPECT_TRUE(cpu);
}

} // namespace
} // namespace sonvera::engine_supervisor::testing
