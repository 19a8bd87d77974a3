// The data and error callbacks of the stream and the ring between the audio and delivery threads.

#include "capture/transport/pump.h"

#include <gtest/gtest.h>

#include <cstring>

namespace recorder {
namespace {

// Exercises the path from a device callback to the delivery side on a single thread, so results do
// not depend on timing. Pump wires up the real parts: an event channel, the shared capture state,
// a ring split into producer and consumer, and the states of the data and error callbacks. Tests
// push blocks through transport_pump, which converts samples, picks channels and writes to the
// ring, then drain the ring with read_all and look at the shared counters. Stream errors take the
// other route, through on_stream_error to a counter or to the event receiver.
struct Pump {
    explicit Pump(std::uint16_t device_channels, ChannelSelection selection, std::size_t capacity = 4096) {
        auto [tx, r] = EventChannel::make();
        rx = std::move(r);
        // The clock is only borrowed from system_clock(), so the shared pointer gets a deleter
        // that does nothing.
        shared = std::make_shared<CaptureShared>(
            std::shared_ptr<const Clock>(&system_clock(), [](const Clock *) {}), tx);
        // Capacity counts samples, not frames: 40 slots hold ten frames of four channels.
        auto [producer, c] = make_audio_ring(capacity);
        consumer = std::move(c);
        state = PumpState{selection, std::move(producer), shared, device_channels};
        // The error state gets the same sender as the shared state, so events from both arrive at
        // rx.
        errors = StreamErrorState{tx, shared};
    }
    void push(std::span<const float> s) {
        // The block length is given in samples across all channels.
        transport_pump(state, {CaptureSampleFormat::F32, s.data(), s.size()});
    }
    // Drains what is readable at the moment of the call. Unread data may wrap around the end of
    // the ring, so it comes as two slices, and joining first then second restores the order.
    std::vector<float> read_all() {
        std::vector<float> out;
        const std::size_t n = consumer.slots();
        RingSlices s;
        EXPECT_TRUE(consumer.read_chunk(n, s));
        out.insert(out.end(), s.first.begin(), s.first.end());
        out.insert(out.end(), s.second.begin(), s.second.end());
        // Commit gives the slots back to the producer, so it has to follow the copying.
        consumer.commit(n);
        return out;
    }
    EventChannel::Receiver rx;
    std::shared_ptr<CaptureShared> shared;
    RingConsumer consumer;
    PumpState state;
    StreamErrorState errors;
};

// Unsigned formats are first shifted by their midpoint, then the value is divided by half the
// range. The lowest code gives exactly -1.0 and the midpoint 0.0. The expected values are exact in
// float, so no tolerance is needed.
TEST(SampleConversion, EveryFormatScalesByItsPowerOfTwo) {
    // The argument's own type sets the width of the storage read through the pointer, so it must
    // match the format.
    auto one = [](CaptureSampleFormat f, auto value) {
        decltype(value) v = value;
        return sample_to_f32(f, &v, 0);
    };
    using F = CaptureSampleFormat;
    EXPECT_EQ(one(F::U8, std::uint8_t{0}), -1.0f);
    EXPECT_EQ(one(F::U8, std::uint8_t{128}), 0.0f);
    // (255 - 128) / 128 = 0.9921875: the highest code stays just below 1.0.
    EXPECT_EQ(one(F::U8, std::uint8_t{255}), 0.9921875f);
    EXPECT_EQ(one(F::I8, std::int8_t{-128}), -1.0f);
    EXPECT_EQ(one(F::I8, std::int8_t{64}), 0.5f);
    EXPECT_EQ(one(F::U16, std::uint16_t{0}), -1.0f);
    EXPECT_EQ(one(F::U16, std::uint16_t{49152}), 0.5f);
    EXPECT_EQ(one(F::I16, std::int16_t{-32768}), -1.0f);
    EXPECT_EQ(one(F::I16, std::int16_t{16384}), 0.5f);
    EXPECT_EQ(one(F::U24, std::uint32_t{0xFF000000u}), -1.0f); // only the low 24 bits count
    EXPECT_EQ(one(F::U24, std::uint32_t{8388608 + 4194304}), 0.5f);
    EXPECT_EQ(one(F::I24, std::int32_t{-8388608}), -1.0f);
    EXPECT_EQ(one(F::I24, std::int32_t{4194304}), 0.5f);
    EXPECT_EQ(one(F::U32, std::uint32_t{0}), -1.0f);
    // 3221225472 is 2^31 + 2^30; less the midpoint 2^31, that is 2^30 / 2^31 = 0.5.
    EXPECT_EQ(one(F::U32, std::uint32_t{3221225472u}), 0.5f);
    EXPECT_EQ(one(F::I32, std::int32_t{INT32_MIN}), -1.0f);
    EXPECT_EQ(one(F::I32, std::int32_t{1073741824}), 0.5f);
    EXPECT_EQ(one(F::U64, std::uint64_t{0}), -1.0f);
    EXPECT_EQ(one(F::U64, std::uint64_t{(1ull << 63) + (1ull << 62)}), 0.5f);
    EXPECT_EQ(one(F::I64, std::int64_t{INT64_MIN}), -1.0f);
    EXPECT_EQ(one(F::I64, std::int64_t{1ll << 62}), 0.5f);
    EXPECT_EQ(one(F::F32, 0.25f), 0.25f);
    EXPECT_EQ(one(F::F64, 0.1), 0.1f); // the nearest float
}

TEST(TransportPump, RawBlocksOfEveryWidthArriveConverted) {
    Pump p(1, ChannelSelection::average());
    const std::int16_t i16[] = {-32768, 16384};
    transport_pump(p.state, {CaptureSampleFormat::I16, i16, 2});
    const std::uint8_t u8[] = {0, 128};
    transport_pump(p.state, {CaptureSampleFormat::U8, u8, 2});
    const double f64[] = {0.75};
    transport_pump(p.state, {CaptureSampleFormat::F64, f64, 1});
    // Three blocks of different sample widths end up in one ring in the order they were pushed.
    EXPECT_EQ(p.read_all(), (std::vector<float>{-1.0f, 0.5f, -1.0f, 0.0f, 0.75f}));
    EXPECT_EQ(p.shared->callback_count, 3u);
}

// Averaging gives (0.5 - 0.25) / 2 = 0.125 and (0.1 + 0.3) / 2 = 0.2. Channel numbers start at
// zero, so channel(1) takes the second sample of each frame. Selecting all channels leaves the
// interleaved samples as they were.
TEST(TransportPump, ChannelSelections) {
    const std::vector<float> stereo = {0.5f, -0.25f, 0.1f, 0.3f};
    Pump avg(2, ChannelSelection::average());
    avg.push(stereo);
    EXPECT_EQ(avg.read_all(), (std::vector<float>{0.125f, 0.2f}));
    Pump second(2, ChannelSelection::channel(1));
    second.push(stereo);
    EXPECT_EQ(second.read_all(), (std::vector<float>{-0.25f, 0.3f}));
    Pump all(2, ChannelSelection::all());
    all.push(stereo);
    EXPECT_EQ(all.read_all(), stereo);
}

TEST(TransportPump, FullRingKeepsTheOldestFramesAndCountsTheRest) {
    Pump p(1, ChannelSelection::average(), 300);
    std::vector<float> block(480);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(i);
    p.push(block);
    // 480 frames into 300 free slots leave 180 that do not fit.
    EXPECT_EQ(p.shared->ring_dropped_frames, 180u);
    const auto got = p.read_all();
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(got.back(), 299.0f); // the newest frames were lost, never the unread ones
}

TEST(TransportPump, AllChannelsClaimsWholeFrames) {
    Pump p(4, ChannelSelection::all(), 40); // ten frames of four channels
    std::vector<float> block(4 * 12, 1.0f);
    p.push(block);
    EXPECT_EQ(p.consumer.slots(), 40u);
    // Drops are counted in frames: twelve were offered and ten fit, so the count is 2 and not the
    // 8 samples they contain.
    EXPECT_EQ(p.shared->ring_dropped_frames, 2u);
}

TEST(TransportPump, PartialFramesAndFlushHandshake) {
    Pump p(2, ChannelSelection::average());
    const float lone[] = {0.5f};
    p.push(lone); // less than one frame
    // A block without one whole frame is not counted as a callback either.
    EXPECT_EQ(p.shared->callback_count, 0u);
    EXPECT_EQ(p.consumer.slots(), 0u);

    const std::vector<float> frames = {0.2f, 0.2f, 0.4f, 0.4f};
    // The request is set before the push. The acknowledgement comes after that block is written,
    // so whoever waits for it can rely on the block being in the ring.
    p.shared->flush_requested = true;
    p.push(frames); // written, then acknowledged
    EXPECT_TRUE(p.shared->flush_acknowledged);
    EXPECT_EQ(p.consumer.slots(), 2u);
    p.push(frames); // discarded while both flags are set
    EXPECT_EQ(p.consumer.slots(), 2u);
    // Frames discarded during a flush are intended, so they do not count as dropped.
    EXPECT_EQ(p.shared->ring_dropped_frames, 0u);
    // The discarded block still counts as a callback; only the lone sample does not.
    EXPECT_EQ(p.shared->callback_count, 2u);
}

TEST(StreamErrors, OverrunsCountOnlyAfterAudioAndOthersReachTheDeviceThread) {
    Pump p(1, ChannelSelection::average());
    on_stream_error(p.errors, {"A buffer overrun or underrun occurred", BackendErrorKind::Overrun});
    // No audio block has arrived yet, so this overrun is ignored.
    EXPECT_EQ(p.shared->xrun_count, 0u);
    const float s[] = {0.1f};
    p.push(s);
    on_stream_error(p.errors, {"A buffer overrun or underrun occurred", BackendErrorKind::Overrun});
    EXPECT_EQ(p.shared->xrun_count, 1u);
    on_stream_error(p.errors, {"refused", BackendErrorKind::RealtimeRefused});
    // An empty channel here shows that neither the overruns nor the refused realtime request sent
    // an event.
    EXPECT_EQ(p.rx.try_recv().status, EventChannel::Status::Timeout);
    on_stream_error(p.errors, {"Device disconnected", BackendErrorKind::NoDevice});
    auto got = p.rx.try_recv();
    ASSERT_EQ(got.status, EventChannel::Status::Value);
    // The received value is an optional holding a variant, so it is unwrapped first and then asked
    // for the event type.
    auto * e = std::get_if<StreamErrorEvent>(&*got.value);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error.message, "Device disconnected");
}

TEST(AudioRing, StartsEmptyWithItsWholeCapacityFree) {
    auto [producer, consumer] = make_audio_ring(96000);
    EXPECT_EQ(consumer.slots(), 0u);
    // All 96000 slots are usable; none is held back to tell a full ring from an empty one.
    EXPECT_EQ(producer.slots(), 96000u);
}

} // namespace
} // namespace recorder
