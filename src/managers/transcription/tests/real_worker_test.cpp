// The manager through the real engine and a real worker process with a fixture model.
#include "fake_family.h"
#include "fakes.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace sonvera::transcription::testing {
namespace {

namespace fs = std::filesystem;

// Runs the manager end to end against a supervisor engine and a worker process, using a model file
// written to a temporary directory. The registry here answers each id with the same downloaded
// record and the path given to its constructor, so the id used in the test is arbitrary and only
// the file matters. The test then loads, transcribes, unloads and transcribes once more.
class FixtureRegistry final : public ModelRegistry {
public:
    explicit FixtureRegistry(fs::path file) : file_(std::move(file)) {}
    std::optional<models::ModelInfo> get_model_info(std::string_view id) const override {
        models::ModelInfo record;
        record.id = std::string(id);
        record.name = "Fixture";
        record.is_downloaded = true;
        return record;
    }
    std::expected<fs::path, std::string> get_model_path(std::string_view) override { return file_; }
    void record_capabilities(std::string_view, const LoadedInfo &) override {}

private:
    fs::path file_;
};

TEST(RealWorker, LoadsTranscribesAndUnloads) {
    // The process id keeps concurrent runs of this test out of each other's directory.
    const fs::path dir =
        fs::temp_directory_path() / ("sonvera-transcription-real-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path model = dir / "fixture.gguf";
    ASSERT_TRUE(fake_family::write_model_file(model.string()));

    engine_supervisor::EngineConfig config;
    config.launch.program = FAKE_FAMILY_WORKER;
    config.identity = std::nullopt;
    auto app = std::make_shared<FakeApp>();
    ManagerParts parts;
    parts.engine = make_supervisor_engine(std::move(config));
    parts.models = std::make_shared<FixtureRegistry>(model);
    parts.app = app;
    // A zero cycle means the constructor starts no watcher thread, so nothing but the test itself
    // unloads the model between the steps.
    parts.idle_cycle = std::chrono::milliseconds(0);
    TranscriptionManager manager(std::move(parts));

    ASSERT_TRUE(manager.load_model("fixture"));
    EXPECT_EQ(manager.loaded_model_info()->arch, "fake_family");
    auto result = manager.transcribe(std::chrono::steady_clock::now(), std::vector<float>(16000, 0.25f));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "heard 16000 samples");
    manager.unload_model();
    EXPECT_EQ(manager.loaded_model_info(), std::nullopt);
    // The engine is empty now, so wait_for_model refuses before a run starts, and its text reaches
    // the failure unchanged.
    auto after = manager.transcribe(std::chrono::steady_clock::now(), std::vector<float>(16000, 0.25f));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "Model is not loaded for transcription.");
    fs::remove_all(dir);
}

} // namespace
} // namespace sonvera::transcription::testing
