/*
 * Checks that a channel keeps its order and that each end learns when the other is gone.
 */
#include "engine_supervisor/channel.h"

#include <gtest/gtest.h>

namespace sonvera::engine_supervisor {
namespace {

TEST(Channel, DeliversInOrderThenReportsTheLastSenderGone) {
    auto [sender, receiver] = Channel<int>::make();
    // A second sender: the channel ends only when both are reset.
    auto copy = sender;
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(copy.send(2));
    sender.reset();
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive(), 2);
    copy.reset();
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, SenderLearnsTheReceiverIsGoneAndADeadlinePasses) {
    auto [sender, receiver] = Channel<int>::make();
    // The sender is still there, so this wait ends by time and not by a closed channel.
    const auto waited =
        receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    EXPECT_EQ(waited.status, Channel<int>::Receiver::Status::timed_out);
    receiver.reset();
    EXPECT_FALSE(sender.send(3));
}

} // namespace
} // namespace sonvera::engine_supervisor
