/*
 * Converts each block from the audio callback to floats, reduces its channels as selected and puts
 * the frames into the ring; stream errors are counted, ignored or forwarded by kind. A block
 * passes from transport_pump, which reserves the slots, through fill_any, which picks the format,
 * to write_frames, and a commit then shows the frames to the consumer. Stopping is a handshake on
 * two flags: the callback that sees flush_requested still writes its block and then sets
 * flush_acknowledged, and later blocks are discarded.
 */
#include "capture/transport/pump.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace recorder {
namespace {

template <typename T> T load(const void * data, std::size_t index) {
    // Copied as bytes because the block is untyped and may not be aligned for T, where reading
    // through a cast pointer would be undefined.
    T v;
    std::memcpy(&v, static_cast<const unsigned char *>(data) + index * sizeof(T), sizeof(T));
    return v;
}

[[noreturn]] void invariant_failed(const char * text) {
    std::fprintf(stderr, "tarvo-recorder: %s\n", text);
    std::abort();
}

} // namespace

std::size_t sample_size(CaptureSampleFormat format) {
    switch (format) {
    case CaptureSampleFormat::U8:
    case CaptureSampleFormat::I8:
        return 1;
    case CaptureSampleFormat::U16:
    case CaptureSampleFormat::I16:
        return 2;
    case CaptureSampleFormat::U64:
    case CaptureSampleFormat::I64:
    case CaptureSampleFormat::F64:
        return 8;
    default:
        // The 24-bit formats belong here with the 32-bit ones, because sample_to_f32 reads them
        // from 4-byte containers.
        return 4;
    }
}

// Integer samples are centred and divided by half their range: U8 0 gives -1, 128 gives 0 and 255
// gives 127 / 128 = 0.9921875. Working in double keeps values of up to 32 bits exact until the
// single rounding to float. F32 and F64 are not clamped, so they can exceed 1.
float sample_to_f32(CaptureSampleFormat format, const void * data, std::size_t i) {
    switch (format) {
    case CaptureSampleFormat::U8:
        return static_cast<float>((static_cast<double>(load<std::uint8_t>(data, i)) - 128.0) / 128.0);
    case CaptureSampleFormat::I8:
        return static_cast<float>(static_cast<double>(load<std::int8_t>(data, i)) / 128.0);
    case CaptureSampleFormat::U16:
        return static_cast<float>((static_cast<double>(load<std::uint16_t>(data, i)) - 32768.0) / 32768.0);
    case CaptureSampleFormat::I16:
        return static_cast<float>(static_cast<double>(load<std::int16_t>(data, i)) / 32768.0);
    case CaptureSampleFormat::U24:
        // The container's top byte is masked off, so whatever it holds does not reach the result.
        return static_cast<float>(
            (static_cast<double>(load<std::uint32_t>(data, i) & 0xFFFFFFu) - 8388608.0) / 8388608.0);
    case CaptureSampleFormat::I24:
        // Read as a whole signed 32-bit value, which requires the sample to arrive sign-extended.
        return static_cast<float>(static_cast<double>(load<std::int32_t>(data, i)) / 8388608.0);
    case CaptureSampleFormat::U32:
        return static_cast<float>((static_cast<double>(load<std::uint32_t>(data, i)) - 2147483648.0) /
                                  2147483648.0);
    case CaptureSampleFormat::I32:
        return static_cast<float>(static_cast<double>(load<std::int32_t>(data, i)) / 2147483648.0);
    case CaptureSampleFormat::U64: {
        // Exact before rounding: the offset is applied in integers.
        const std::uint64_t x = load<std::uint64_t>(data, i);
        // The smaller value is subtracted from the larger in each branch, since unsigned
        // subtraction would otherwise wrap. An x of 0 gives -2^63 and so -1, and an x of 2^63
        // gives 0.
        const long double centred = x >= (1ull << 63) ? static_cast<long double>(x - (1ull << 63))
                                                      : -static_cast<long double>((1ull << 63) - x);
        return static_cast<float>(centred / 9223372036854775808.0L);
    }
    case CaptureSampleFormat::I64:
        return static_cast<float>(static_cast<long double>(load<std::int64_t>(data, i)) /
                                  9223372036854775808.0L);
    case CaptureSampleFormat::F32:
        return load<float>(data, i);
    case CaptureSampleFormat::F64:
        return static_cast<float>(load<double>(data, i));
    }
    return 0.0f;
}

namespace {

// With the format as a template argument, the switch in sample_to_f32 can be settled at compile
// time instead of for each sample.
template <CaptureSampleFormat F>
void write_frames(const PumpState & state, const InputSamples & in, std::size_t frames, RingSlices & out) {
    const std::size_t c = state.device_channels;
    std::size_t slot = 0;
    // The reserved slots may wrap around the end of the buffer: when first holds 3 slots, slot 3
    // goes to second[0].
    auto put = [&](float v) {
        if (slot < out.first.size())
            out.first[slot] = v;
        else
            out.second[slot - out.first.size()] = v;
        ++slot;
    };
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t base = f * c;
        if (c == 1) {
            put(sample_to_f32(F, in.data, base));
        } else if (state.selection.tag == ChannelSelection::AllChannels) {
            for (std::size_t ch = 0; ch < c; ++ch)
                put(sample_to_f32(F, in.data, base + ch));
        } else if (state.selection.tag == ChannelSelection::Average) {
            float sum = 0.0f;
            for (std::size_t ch = 0; ch < c; ++ch)
                sum += sample_to_f32(F, in.data, base + ch);
            put(sum / static_cast<float>(c));
        } else {
            put(sample_to_f32(F, in.data, base + state.selection.index));
        }
    }
}

void fill_any(const PumpState & s, const InputSamples & in, std::size_t frames, RingSlices & out) {
    using enum CaptureSampleFormat;
    switch (in.format) {
    case U8:
        return write_frames<U8>(s, in, frames, out);
    case I8:
        return write_frames<I8>(s, in, frames, out);
    case U16:
        return write_frames<U16>(s, in, frames, out);
    case I16:
        return write_frames<I16>(s, in, frames, out);
    case U24:
        return write_frames<U24>(s, in, frames, out);
    case I24:
        return write_frames<I24>(s, in, frames, out);
    case U32:
        return write_frames<U32>(s, in, frames, out);
    case I32:
        return write_frames<I32>(s, in, frames, out);
    case U64:
        return write_frames<U64>(s, in, frames, out);
    case I64:
        return write_frames<I64>(s, in, frames, out);
    case F32:
        return write_frames<F32>(s, in, frames, out);
    case F64:
        return write_frames<F64>(s, in, frames, out);
    }
}

} // namespace

// Filling every slot here touches the buffer's memory before the audio thread uses it. Both ends
// then stand at position capacity, so the ring is empty, and the next write starts at index
// capacity % capacity = 0.
std::pair<RingProducer, RingConsumer> make_audio_ring(std::size_t capacity) {
    auto ring = std::make_shared<AudioRing>(capacity);
    RingProducer producer(ring);
    RingConsumer consumer(ring);
    RingSlices s;
    if (!producer.write_chunk(capacity, s))
        invariant_failed("new audio ring has its full capacity available");
    std::fill(s.first.begin(), s.first.end(), 0.0f);
    std::fill(s.second.begin(), s.second.end(), 0.0f);
    producer.commit(capacity);
    if (!consumer.read_chunk(capacity, s))
        invariant_failed("pre-filled audio ring is readable");
    consumer.commit(capacity);
    return {std::move(producer), std::move(consumer)};
}

void transport_pump(PumpState & state, const InputSamples & in) {
    CaptureShared & shared = *state.shared;
    const std::size_t c = state.device_channels;
    // A block without one whole frame does not count as a callback. Counting comes before the
    // early return below, so the watchdog still sees a live stream after the flush is
    // acknowledged.
    if (in.count >= c)
        shared.callback_count.fetch_add(1, std::memory_order_relaxed);
    if (shared.flush_requested.load(std::memory_order_acquire) &&
        shared.flush_acknowledged.load(std::memory_order_acquire))
        return;
    const std::size_t frames = in.count / c;
    const std::size_t per_frame = state.selection.tag == ChannelSelection::AllChannels ? c : 1;
    // Rounding down to whole frames keeps the channels in step: 7 free slots with 2 kept channels
    // take 3 frames, and the odd slot stays free.
    const std::size_t writable = state.producer.slots() / per_frame;
    const std::size_t n = std::min(frames, writable);
    if (n > 0) {
        RingSlices out;
        if (!state.producer.write_chunk(n * per_frame, out))
            invariant_failed("the producer just reported this many writable slots");
        fill_any(state, in, n, out);
        state.producer.commit(n * per_frame);
    }
    // The start of the block is kept and its end is lost: 580 mono frames against 480 free slots
    // drop 100.
    if (frames > writable)
        shared.ring_dropped_frames.fetch_add(frames - n, std::memory_order_relaxed);
    // This must follow the commit: the release store lets a thread that reads the flag with
    // acquire also see the final samples. It is set even if the block was empty or did not fit.
    if (shared.flush_requested.load(std::memory_order_acquire))
        shared.flush_acknowledged.store(true, std::memory_order_release);
}

void on_stream_error(const StreamErrorState & state, BackendError error) {
    switch (error.kind) {
    case BackendErrorKind::Overrun:
        // Overruns reported before the first counted callback are left out of the total.
        if (state.shared->callback_count.load(std::memory_order_relaxed) != 0)
            state.shared->xrun_count.fetch_add(1, std::memory_order_relaxed);
        return;
    case BackendErrorKind::RealtimeRefused:
        return;
    default:
        state.events.send(StreamErrorEvent{std::move(error)});
    }
}

} // namespace recorder
