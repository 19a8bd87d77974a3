// The accelerator commands with the application's own worker listing the compute devices (the CPU only
// on these machines), and the reload request and GPU mark they leave for the next model load.
#include "engine_supervisor/device_listing.h"
#include "engine_supervisor/engine_supervisor.h"
#include "log_capture.h"
#include "world.h"

#include <gtest/gtest.h>

namespace sonvera::commands::testing {
namespace {

namespace logs = engine_supervisor::testing;

// Knows no model: information is absent and every path request fails, so no model file can be
// loaded through it. The tests need the manager's reload flag, not a loaded model.
class NoModels final : public transcription::ModelRegistry {
public:
    std::optional<models::ModelInfo> get_model_info(std::string_view) const override { return std::nullopt; }
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) override {
        return std::unexpected("no model " + std::string(id));
    }
    void record_capabilities(std::string_view, const worker_protocol::LoadedInfo &) override {}
};

// Reads the settings from the same store the commands write to, drops emitted events and reports
// that no recording is running.
class SettingsApp final : public transcription::TranscriptionAppHandle {
public:
    settings::AppSettings get_settings() const override { return stored(); }
    void emit(std::string_view, const std::string &) const override {}
    bool recording_active() const override { return false; }
};

engine_supervisor::EngineConfig real_worker() {
    engine_supervisor::EngineConfig config;
    config.launch.program = SONVERA_EXECUTABLE;
    // value() throws when the executable cannot be identified, which fails the test at once
    // instead of starting a worker with no identity.
    config.identity = engine_supervisor::identify_executable(SONVERA_EXECUTABLE).value();
    return config;
}

TEST(Accelerators, WithoutATranscriptionManagerTheChoicesComeWithoutGpus) {
    world();
    EXPECT_EQ(call("get_available_accelerators", "{}").body,
              R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[]})");
}

TEST(Accelerators, TheWorkersListingAndTheNextLoad) {
    logs::capture_logs();
    world();
    // This supervisor serves both the device listing and the hook that lifts the GPU mark;
    // parts.engine below is a separate one. The mark set later must go on this one, or the hook
    // would find nothing to lift. The lambdas capture the shared pointer by value, which keeps it
    // alive as long as they are held.
    auto engine = std::make_shared<engine_supervisor::EngineSupervisor>(real_worker());
    transcription::ManagerParts parts;
    parts.engine = transcription::make_supervisor_engine(real_worker());
    parts.models = std::make_shared<NoModels>();
    parts.app = std::make_shared<SettingsApp>();
    parts.idle_cycle = std::chrono::milliseconds(0);
    parts.list_devices = [engine] {
        return engine_supervisor::list_compute_devices_via_worker(*engine->shared());
    };
    auto manager =
        world().app->manage(std::make_shared<transcription::TranscriptionManager>(std::move(parts)));
    world().services->clear_gpu_unavailable = [engine](const std::string & reason) {
        engine->clear_gpu_unavailable(reason);
    };

    // The worker reports the CPU, which is no GPU.
    EXPECT_EQ(call("get_available_accelerators", "{}").body,
              R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[]})");
    // Listing directly shows that the worker does report a device, so the empty gpu_devices above
    // comes from leaving out the CPU and not from a failed listing.
    const auto devices = engine_supervisor::list_compute_devices_via_worker(*engine->shared());
    ASSERT_TRUE(devices);
    ASSERT_FALSE(devices->empty());

    // The flag and the captured logs are reset so that the checks below speak for the next command
    // alone.
    manager->reload_requested = false;
    logs::clear_logs();
    EXPECT_EQ(call("change_transcribe_accelerator_setting", R"({"accelerator":"cpu"})").body, "null");
    EXPECT_TRUE(manager->reload_requested.load());
    // No mark has been set yet, so lifting it must log nothing.
    EXPECT_TRUE(logs::logged_with("no longer marked unavailable").empty());

    // Right after a GPU failure the change lifts the mark once.
    engine_supervisor::mark_gpu_unavailable(*engine->shared(), "a test");
    manager->reload_requested = false;
    EXPECT_EQ(call("change_transcribe_gpu_device", R"({"device":"vulkan:0"})").body, "null");
    EXPECT_TRUE(manager->reload_requested.load());
    EXPECT_EQ(stored().transcribe_gpu_device, "vulkan:0");
    EXPECT_EQ(call("change_transcribe_gpu_device", R"({"device":null})").body, "null");
    EXPECT_EQ(stored().transcribe_gpu_device, std::nullopt);
    // Two device changes followed a single mark, to "vulkan:0" and then to null. One log line
    // shows that the first lifted the mark and the second found none.
    EXPECT_EQ(logs::logged_exactly(
                  "Transcription GPU no longer marked unavailable: the murmex GPU device setting changed"),
              1u);

    // A refused argument asks for nothing.
    manager->reload_requested = false;
    // Accelerator names are matched by case: "GPU" is refused although "gpu" is a choice, and the
    // refusal must come before a reload is requested.
    EXPECT_FALSE(call("change_transcribe_accelerator_setting", R"({"accelerator":"GPU"})").ok);
    EXPECT_FALSE(manager->reload_requested.load());
}

TEST(Accelerators, GpusAreListedByDescriptionWithWholeMebibytes) {
    // Covers the writer without a worker. The quotes inside the first name must come out escaped,
    // the devices keep their order, and a memory size of 0 is written out, not omitted.
    transcription::AvailableAccelerators available{
        {"auto", "cpu", "gpu"}, {{"vulkan:0", "Radeon \"Pro\"", 16384}, {"metal:1", "Apple M2", 0}}};
    EXPECT_EQ(accelerators_json(available),
              R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[{"id":"vulkan:0","name":"Radeon \"Pro\"",)"
              R"("total_vram_mb":16384},{"id":"metal:1","name":"Apple M2","total_vram_mb":0}]})");
}

} // namespace
} // namespace sonvera::commands::testing
