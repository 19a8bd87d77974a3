// The engine with real worker processes: the application's own executable lists the devices, and the
// worker built with the speech library's test family loads a fixture model and transcribes.
#include "engine_supervisor/device_listing.h"
#include "engine_supervisor/engine_supervisor.h"
#include "fake_family.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace sonvera::engine_supervisor::testing {
namespace {

using namespace worker_protocol;
namespace fs = std::filesystem;

class RealWorker : public ::testing::Test {
protected:
    void SetUp() override {
        capture_logs();
        dir_ = fs::temp_directory_path() / ("sonvera-engine-real-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        model_ = (dir_ / "fixture.gguf").string();
        ASSERT_TRUE(fake_family::write_model_file(model_));
    }
    void TearDown() override { fs::remove_all(dir_); }

    static EngineConfig config(const char * program) {
        EngineConfig config;
        config.launch.program = program;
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
    auto transcript = engine.run(std::vector<float>(16000, 0.25f), RunOptions{}, engine.generation());
    ASSERT_TRUE(transcript) << to_string(transcript.error());
    EXPECT_EQ(transcript->text, "heard 16000 samples");
    // A missing file is the worker's own error, and the engine is empty after it.
    auto missing = engine.load((dir_ / "missing.gguf").string(), {}, BackendKind::Cpu);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing.gguf"), std::string::npos) << missing.error();
    EXPECT_EQ(engine.loaded_info(), std::nullopt);
}

TEST_F(RealWorker, TheApplicationsWorkerListsTheCpu) {
    EngineSupervisor engine(config(SONVERA_EXECUTABLE));
    auto devices = list_compute_devices_via_worker(*engine.shared());
    ASSERT_TRUE(devices);
    ASSERT_FALSE(devices->empty());
    bool cpu = false;
    for (const auto & device : *devices)
        cpu = cpu || device.device_type == DeviceKind::Cpu;
    EXPECT_TRUE(cpu);
}

} // namespace
} // namespace sonvera::engine_supervisor::testing
