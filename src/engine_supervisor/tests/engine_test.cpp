// The engine thread on the fake worker: loads, unloads, runs, cancels, retries and the GPU fallback.
#include "fake_worker.h"

#include <signal.h>

#include <filesystem>
#include <thread>

namespace sonvera::engine_supervisor::testing {
namespace {

using namespace worker_protocol;
namespace fs = std::filesystem;

// The automatic choice, which leaves the engine free to fall back to the CPU.
const DeviceSelector auto_device{};
// Holds an Index, which LoadSpec::explicit_device() takes as an explicit choice; the fallback and
// the retry are then off.
const DeviceSelector index_device{DeviceSelector::Index{0}};

// Runs silence and turns either outcome into text, so one comparison covers both. The generation
// is read at the call, so a cancel made earlier does not count against this run.
std::string run_text(EngineSupervisor & engine, std::size_t samples = 16000) {
    auto result = engine.run(std::vector<float>(samples, 0.0f), RunOptions{}, engine.generation());
    return result ? result->text : "error: " + to_string(result.error());
}

class Engine : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The process id keeps test processes that run side by side from counting in the same
        // file.
        counter_ = fs::temp_directory_path() / ("sonvera-engine-runs-" + std::to_string(::getpid()));
        // A file left by an earlier test would make the first run look like a later one, and the
        // "-first" scripts would not fire.
        fs::remove(counter_);
    }
    void TearDown() override { fs::remove(counter_); }
    // The count lives in a file because a fresh worker is a new process and remembers nothing of
    // the runs before it.
    std::string counter() const { return "FAKE_COUNTER_FILE=" + counter_.string(); }
    fs::path counter_;
};

TEST_F(Engine, LoadRunUnload) {
    EngineSupervisor engine(fake_config({}));
    EXPECT_EQ(run_text(engine), "error: no transcription model is loaded");
    auto loaded = engine.load("model.gguf", auto_device, BackendKind::Auto);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->on_gpu);
    EXPECT_EQ(engine.loaded_info(), *loaded);
    EXPECT_EQ(run_text(engine), "heard 16000 samples on gpu");
    EXPECT_EQ(logged_with("spawned and loaded the model in ").size(), 1u);
    // Loading again starts a fresh worker.
    ASSERT_TRUE(engine.load("model.gguf", auto_device, BackendKind::Cpu));
    EXPECT_FALSE(engine.loaded_info()->on_gpu);
    EXPECT_EQ(workers_started(), 2u);
    // The one stop so far is that of the first worker, which made way for the second load.
    EXPECT_EQ(logged_with("stopped in ").size(), 1u);
    engine.unload();
    EXPECT_EQ(engine.loaded_info(), std::nullopt);
    EXPECT_EQ(run_text(engine), "error: no transcription model is loaded");
    engine.unload(); // nothing loaded: still answered
    // Neither the run without a model nor the second unload started a worker.
    EXPECT_EQ(workers_started(), 2u);
}

TEST_F(Engine, FailedLoadsLeaveTheEngineEmpty) {
    // The load fails at three points: the worker answers with an error, answers with the wrong
    // kind of message, or dies at the hello before it is asked to load.
    const std::pair<const char *, const char *> cases[] = {
        {"FAKE_LOAD=error", "model file not found: model.gguf"},
        {"FAKE_LOAD=wrong", "unexpected transcription worker response: Ok"},
        {"FAKE_HELLO=crash", "transcription worker crashed (exit status: 3: fatal: the fake worker crashed)"},
    };
    for (const auto & [script, text] : cases) {
        EngineSupervisor engine(fake_config({script}));
        auto loaded = engine.load("model.gguf", auto_device, BackendKind::Cpu);
        ASSERT_FALSE(loaded) << script;
        EXPECT_EQ(loaded.error(), text);
        EXPECT_EQ(engine.loaded_info(), std::nullopt);
        // A failed load is not remembered; otherwise this run would start a worker for it and give
        // another error.
        EXPECT_EQ(run_text(engine), "error: no transcription model is loaded");
    }
}

// An error answer comes from a worker that still works, so it goes to the caller without a retry
// and the same worker serves the next run.
TEST_F(Engine, AnswersThatAreNotTranscripts) {
    EngineSupervisor engine(fake_config({"FAKE_RUN=error-first", counter()}));
    ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Cpu));
    EXPECT_EQ(run_text(engine), "error: invalid argument: run");
    EXPECT_EQ(run_text(engine), "heard 16000 samples on cpu");
    EXPECT_EQ(workers_started(), 1u); // the worker stayed
}

// An answer of the wrong kind is treated like an error answer: no retry and no new worker, even
// when it happens twice.
TEST_F(Engine, WrongAnswerKeepsTheWorker) {
    EngineSupervisor engine(fake_config({"FAKE_RUN=wrong"}));
    ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Cpu));
    EXPECT_EQ(run_text(engine), "error: unexpected transcription worker response: Ok");
    EXPECT_EQ(run_text(engine), "error: unexpected transcription worker response: Ok");
    EXPECT_EQ(workers_started(), 1u);
}

TEST_F(Engine, OldGenerationIsCancelledWithoutWork) {
    EngineSupervisor engine(fake_config({}));
    ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Cpu));
    // Taken before the cancel, which moves the engine on to a new generation and makes this one
    // old.
    const auto generation = engine.generation();
    engine.cancel();
    auto result = engine.run({0.0f}, RunOptions{}, generation);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().cancelled());
    // The refusal comes before the request reaches the worker, not from an answer thrown away
    // afterwards.
    EXPECT_TRUE(logged_exactly("fake worker got Run") == 0);
}

// The counter file tells the second worker that the first run is over, so the retry succeeds. A
// crash on the CPU must leave the GPU flag alone.
TEST_F(Engine, CrashOnTheCpuIsRetriedOnce) {
    EngineSupervisor engine(fake_config({"FAKE_RUN=crash-first", counter()}));
    ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Cpu));
    EXPECT_EQ(run_text(engine), "heard 16000 samples on cpu");
    EXPECT_EQ(logged_with("Retrying the transcription in a fresh worker").size(), 1u);
    EXPECT_EQ(logged_with("Starting a fresh transcription worker for the loaded model").size(), 1u);
    EXPECT_FALSE(engine.shared()->gpu_unavailable.load());
}

TEST_F(Engine, TwoCrashesGiveTheCrash) {
    EngineSupervisor engine(fake_config({"FAKE_RUN=signal"}));
    ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Cpu));
    EXPECT_EQ(run_text(engine),
              "error: transcription worker crashed (signal: 9 (SIGKILL): fake worker got Run)");
    // One worker for the load and one for the single retry.
    EXPECT_EQ(workers_started(), 2u);
    // The model is still remembered: the next run starts a worker again.
    EXPECT_EQ(run_text(engine),
              "error: transcription worker crashed (signal: 9 (SIGKILL): fake worker got Run)");
    // The second crash left no worker, so this run starts a third, and its retry a fourth.
    EXPECT_EQ(workers_started(), 4u);
}

// The failure sets the flag before the retry, which is why the fresh worker loads on the CPU
// although the load asked for Auto.
TEST_F(Engine, CrashOnTheGpuRetriesOnTheCpuAndStaysThereUntilCleared) {
    EngineSupervisor engine(fake_config({"FAKE_RUN=crash-on-gpu"}));
    ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Auto));
    EXPECT_EQ(run_text(engine), "heard 16000 samples on cpu");
    const auto marked = logged_with("Transcription GPU marked unavailable: ");
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].message,
              "Transcription GPU marked unavailable: transcription worker crashed (exit status: "
              "3: fatal: the fake worker crashed) during transcription on GPU 'FakeGPU0' (FakeGPU)");
    EXPECT_EQ(logged_with("Loading the transcription model on CPU: the GPU failed earlier").size(), 1u);
    // Later loads stay on the CPU...
    auto reload = engine.load("m", auto_device, BackendKind::Auto);
    ASSERT_TRUE(reload);
    EXPECT_FALSE(reload->on_gpu);
    // ...until a setting clears the flag.
    engine.clear_gpu_unavailable("the murmex GPU device setting changed");
    reload = engine.load("m", auto_device, BackendKind::Auto);
    ASSERT_TRUE(reload);
    EXPECT_TRUE(reload->on_gpu);
}

// The fallback happens inside load: the caller gets a success and can tell it only from on_gpu.
TEST_F(Engine, LoadCrashOnTheGpuFallsBackToACpuOnlyWorker) {
    EngineSupervisor engine(fake_config({"FAKE_LOAD=crash-on-gpu"}));
    auto loaded = engine.load("m.gguf", auto_device, BackendKind::Auto);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->on_gpu);
    EXPECT_EQ(logged_with("Retrying in a CPU-only worker").size(), 1u);
    EXPECT_EQ(logged_with("Transcription GPU marked unavailable: a worker for 'm.gguf' with GPU backends "
                          "transcription worker crashed (")
                  .size(),
              1u);
}

// An explicit device fails openly in both places, at the load and at a run, and the GPU stays
// available for other choices.
TEST_F(Engine, ExplicitDeviceNeverFallsBackNorRetries) {
    EngineSupervisor engine(fake_config({"FAKE_LOAD=crash-on-gpu"}));
    auto loaded = engine.load("m", index_device, BackendKind::Auto);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("transcription worker crashed ("));
    EXPECT_FALSE(engine.shared()->gpu_unavailable.load());

    EngineSupervisor running(fake_config({"FAKE_RUN=crash-on-gpu"}));
    ASSERT_TRUE(running.load("m", index_device, BackendKind::Auto));
    EXPECT_TRUE(run_text(running).starts_with("error: transcription worker crashed ("));
    // The logs are not cleared between the two engines, so this covers the failed load as well as
    // the failed run.
    EXPECT_TRUE(logged_with("Retrying").empty());
    EXPECT_FALSE(running.shared()->gpu_unavailable.load());
}

// A second try on the CPU would likely cost the whole deadline again, so the timeout is given back
// at once. On the GPU the hang marks it unavailable, and the retry runs on the CPU.
TEST_F(Engine, HangOnTheCpuIsNotRetriedOnTheGpuItIs) {
    EngineSupervisor cpu(fake_config({"FAKE_RUN=hang"}, hanging_timings()));
    ASSERT_TRUE(cpu.load("m", auto_device, BackendKind::Cpu));
    EXPECT_EQ(run_text(cpu), "error: transcription worker did not respond within 300ms");
    EXPECT_TRUE(logged_with("Retrying").empty());
    EXPECT_EQ(logged_with("did not answer transcription within 300ms; killed it").size(), 1u);

    clear_logs();
    EngineSupervisor gpu(fake_config({"FAKE_RUN=hang-on-gpu"}, hanging_timings()));
    ASSERT_TRUE(gpu.load("m", auto_device, BackendKind::Auto));
    EXPECT_EQ(run_text(gpu), "heard 16000 samples on cpu");
    EXPECT_EQ(logged_with("Retrying the transcription in a fresh worker").size(), 1u);
    EXPECT_TRUE(gpu.shared()->gpu_unavailable.load());
}

TEST_F(Engine, CancelKillsTheBusyWorkerAndTheNextRunStartsAFreshOne) {
    EngineSupervisor engine(fake_config({"FAKE_RUN=hang-first", counter()}));
    ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Auto));
    std::thread canceller([&] {
        // The worker has the request (and has counted it) before the cancel.
        logged_exactly_by_now("fake worker got Run", 1);
        // The worker's log line alone is not enough: the cancel must also find the request in
        // in_flight to stop the worker that holds it.
        for (;;) {
            {
                // The inner scope frees the lock before the sleep, so the engine thread can get it
                // to set in_flight.
                std::lock_guard lock(engine.shared()->in_flight_lock);
                if (engine.shared()->in_flight)
                    break;
            }
            std::this_thread::sleep_for(1ms);
        }
        engine.cancel();
    });
    auto result = engine.run({0.0f}, RunOptions{}, engine.generation());
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().cancelled());
    EXPECT_EQ(logged_with("Cancelling the transcription by stopping its worker (pid ").size(), 1u);
    // A worker killed by a cancel is not a GPU failure, so the next run below is still on the GPU.
    EXPECT_FALSE(engine.shared()->gpu_unavailable.load());
    EXPECT_EQ(run_text(engine), "heard 16000 samples on gpu");
    // One worker for the load and one for the run after the cancel; the cancelled run itself was
    // not retried.
    EXPECT_EQ(workers_started(), 2u);
}

TEST_F(Engine, UnloadDuringALoadNeverPublishesTheModel) {
    EngineSupervisor engine(fake_config({"FAKE_LOAD=slow", "FAKE_DELAY_MS=200"}));
    // The load still reports success to its own caller; what the unload prevents is that the model
    // stays published afterwards.
    std::thread loader([&] { EXPECT_TRUE(engine.load("m", auto_device, BackendKind::Cpu)); });
    // The start is logged before the slow load is over, so the unload below arrives while the load
    // is under way.
    while (workers_started() == 0)
        std::this_thread::sleep_for(1ms);
    engine.unload();
    loader.join();
    EXPECT_EQ(engine.loaded_info(), std::nullopt);
    EXPECT_EQ(run_text(engine), "error: no transcription model is loaded");
}

TEST_F(Engine, ReplacedExecutableStopsNewWorkersNotTheRunningOne) {
    const fs::path dir = fs::temp_directory_path() / ("sonvera-engine-exe2-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path exe = dir / "worker";
    // A copy of its own, so that replacing it does not disturb the other tests.
    fs::copy_file(FAKE_ENGINE_WORKER, exe, fs::copy_options::overwrite_existing);
    EngineConfig config = fake_config({"FAKE_RUN=crash-first", counter()});
    config.launch.program = exe.string();
    config.identity = *identify_executable(exe.string());
    EngineSupervisor engine(std::move(config));
    ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Cpu));
    fs::copy_file(exe, dir / "new");
    // A rename puts a different file with the same bytes at the path, while the running worker
    // keeps the old one. Copying over it would fail, as Linux refuses writes to a program that is
    // running.
    fs::rename(dir / "new", exe);
    // The crash needs a fresh worker, which is refused.
    EXPECT_EQ(run_text(engine),
              "error: failed to start transcription worker: Sonvera was updated or moved while "
              "it was running; restart Sonvera");
    fs::remove_all(dir);
}

TEST_F(Engine, DroppingTheHandleStopsTheWorker) {
    // Weak, so that the test does not itself keep the shared state alive.
    std::weak_ptr<EngineShared> shared;
    {
        EngineSupervisor engine(fake_config({}));
        ASSERT_TRUE(engine.load("m", auto_device, BackendKind::Cpu));
        shared = engine.shared();
    }
    // The engine thread may outlive the handle. Once the last reference has gone the worker has
    // been stopped, so the log line checked below is already there.
    while (!shared.expired())
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(logged_with("stopped in ").size(), 1u);
}

} // namespace
} // namespace sonvera::engine_supervisor::testing
