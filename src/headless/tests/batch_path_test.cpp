// The batch path's engine and device listing share one record: what the listing learns, a load knows.
#include "headless/batch_path.h"

#include "fake_worker.h"

#include <gtest/gtest.h>

namespace sonvera::headless {
namespace {

using namespace engine_supervisor::testing;
using worker_protocol::BackendKind;
using worker_protocol::DeviceSelector;

class BatchPathEngine : public LoggedTest {};

TEST_F(BatchPathEngine, AGpuFoundBrokenWhileListingIsNotTriedByTheLoad) {
    // Every worker that may use the GPU dies at its greeting; CPU-only workers serve.
    auto [engine, list_devices] = make_engine_with_lister(fake_config({"FAKE_HELLO=crash-on-gpu"}));
    EXPECT_FALSE(list_devices()) << "the listing worker died";
    ASSERT_EQ(workers_started(), 1u);

    auto loaded = engine->load("model.gguf", DeviceSelector{}, BackendKind::Auto);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->on_gpu);
    EXPECT_EQ(logged_with("Loading the transcription model on CPU: the GPU failed earlier").size(), 1u);
    EXPECT_TRUE(logged_with("Retrying in a CPU-only worker").empty());
    EXPECT_EQ(workers_started(), 2u) << "one listing worker, one CPU-only worker for the load";
}

TEST_F(BatchPathEngine, DevicesLearntByTheListingAreKept) {
    auto [engine, list_devices] = make_engine_with_lister(fake_config({}));
    const auto first = list_devices();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->empty());
    EXPECT_EQ(list_devices(), first);
    EXPECT_EQ(workers_started(), 1u) << "the second listing reads the record";
}

} // namespace
} // namespace sonvera::headless
