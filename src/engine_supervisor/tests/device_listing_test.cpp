// Device listing through a short-lived worker, and the in-process back-end start.
#include "engine_supervisor/device_listing.h"
#include "fake_worker.h"

#include <filesystem>
#include <thread>

namespace sonvera::engine_supervisor::testing {
namespace {

class DeviceListing : public LoggedTest {};

// The two calls race on one EngineShared, and the loser must take the winner's answer instead of
// starting a worker of its own.
TEST_F(DeviceListing, TwoListingsAtOnceStartOneWorker) {
    auto shared = fake_shared({});
    // Each thread writes its own result, and both are joined before the results are read.
    std::optional<std::vector<worker_protocol::DeviceInfo>> first, second;
    std::thread a([&] { first = list_compute_devices_via_worker(*shared); });
    std::thread b([&] { second = list_compute_devices_via_worker(*shared); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->size(), 2u);
    EXPECT_EQ(workers_started(), 1u);
}

TEST_F(DeviceListing, FailuresMarkTheGpuOnlyForAGpuWorkerThatCrashedOrHung) {
    struct Case {
        std::vector<std::string> script;
        bool gpu_capable;
        bool replaced_executable;
        bool marks;
    };
    // The flag needs both a GPU-capable worker and a crash or hang. A refused start and a wrong
    // hello answer also fail the listing, but say nothing about the GPU.
    const Case cases[] = {
        {{"FAKE_HELLO=crash"}, true, false, true},   {{"FAKE_HELLO=hang"}, true, false, true},
        {{"FAKE_HELLO=crash"}, false, false, false}, {{}, true, true, false},
        {{"FAKE_HELLO=wrong"}, true, false, false},
    };
    for (const auto & c : cases) {
        clear_logs();
        // The hanging timings end the "hang" row after 300 ms instead of 5 s.
        auto shared = fake_shared(c.script, hanging_timings());
        shared->gpu_capable = c.gpu_capable;
        // An empty script would list devices, so it is this identity, which does not match the
        // program, that makes the row fail.
        if (c.replaced_executable)
            shared->identity = ExecutableIdentity{"/nonexistent/sonvera", 1, 1};
        EXPECT_EQ(list_compute_devices_via_worker(*shared), std::nullopt);
        EXPECT_EQ(logged_with("Could not start a transcription worker to list compute devices: ").size(), 1u);
        EXPECT_EQ(shared->gpu_unavailable.load(), c.marks);
        EXPECT_EQ(logged_with("Transcription GPU marked unavailable: a worker with GPU backends ").size(),
                  c.marks ? 1u : 0u);
    }
}

TEST_F(DeviceListing, AfterTheGpuFailedNothingIsTriedButACacheStillAnswers) {
    auto shared = fake_shared({});
    shared->gpu_unavailable = true;
    EXPECT_EQ(list_compute_devices_via_worker(*shared), std::nullopt);
    EXPECT_EQ(workers_started(), 0u);
    worker_protocol::DeviceInfo cpu;
    cpu.name = "CPU";
    // Filled by hand while the flag is still set, to show that the cache is asked before the flag.
    shared->devices = std::vector<worker_protocol::DeviceInfo>{cpu};
    ASSERT_TRUE(list_compute_devices_via_worker(*shared));
    EXPECT_EQ(workers_started(), 0u);
}

// Only a change of the flag is logged: the second mark and the second clear find it already as
// wanted.
TEST_F(DeviceListing, MarkingTwiceLogsOnceAndClearingLogs) {
    EngineSupervisor engine(fake_config({}));
    mark_gpu_unavailable(*engine.shared(), "first");
    mark_gpu_unavailable(*engine.shared(), "second");
    EXPECT_EQ(logged_with("Transcription GPU marked unavailable: ").size(), 1u);
    engine.clear_gpu_unavailable("the murmex accelerator setting changed");
    engine.clear_gpu_unavailable("again");
    const auto cleared = logged_with("Transcription GPU no longer marked unavailable: ");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].message,
              "Transcription GPU no longer marked unavailable: the murmex accelerator setting changed");
}

TEST(InProcessBackends, StartOnceAndKeepTheOutcome) {
    const auto first = init_in_process_backends();
    // error() is evaluated only when the check fails, which matters because it must not be called
    // on a result that holds a value.
    EXPECT_TRUE(first) << first.error();
    EXPECT_EQ(init_in_process_backends().has_value(), first.has_value());
}

} // namespace
} // namespace sonvera::engine_supervisor::testing
