#include "hotkeys/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace hotkeys {
namespace {

using namespace std::chrono_literals;

RecvStatus status_of(const std::variant<int, RecvStatus> & got) {
    return std::holds_alternative<RecvStatus>(got) ? std::get<RecvStatus>(got) : RecvStatus::timeout;
}

// The manager thread's wait for a command ends as soon as a hotkey event is queued, not at its deadline.
TEST(ReceiverWaker, EndsTheWaitOnceAndValuesComeFirst) {
    auto [sender, receiver] = make_channel<int>();
    const auto waker = receiver.waker();
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        waker.wake();
    });
    EXPECT_EQ(status_of(receiver.recv_until(std::chrono::steady_clock::now() + 60s)), RecvStatus::woken);
    other.join();

    // A wake before the wait ends the next wait at once, and only that one; a queued value goes first.
    waker.wake();
    ASSERT_TRUE(sender.send(7));
    auto got = receiver.recv_until(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), 7);
    EXPECT_EQ(status_of(receiver.recv_until(std::chrono::steady_clock::now() + 60s)), RecvStatus::woken);
    EXPECT_EQ(status_of(receiver.recv_until(std::chrono::steady_clock::now() + 1ms)), RecvStatus::timeout);
}

TEST(ReceiverWaker, KeepsNoSenderAndOutlivesTheChannel) {
    auto [sender, receiver] = make_channel<int>();
    const auto waker = receiver.waker();
    sender.reset();
    EXPECT_EQ(status_of(receiver.recv_until(std::chrono::steady_clock::now() + 60s)), RecvStatus::closed);
    receiver.reset();
    waker.wake(); // nothing left to wake
}

} // namespace
} // namespace hotkeys
