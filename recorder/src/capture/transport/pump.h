#pragma once

// The stream's two callbacks on the engine's side: the data callback fills the ring on the audio thread,
// the error callback forwards stream errors to the device thread.

#include "capture/shared.h"
#include "capture/transport/ring.h"
#include "recorder/backend.h"
#include "recorder/config.h"

#include <memory>

namespace recorder {

struct PumpState {
    ChannelSelection selection;
    RingProducer producer;
    std::shared_ptr<CaptureShared> shared;
    std::uint16_t device_channels = 1;
};

// Takes no lock, allocates nothing, never waits.
void transport_pump(PumpState & state, const InputSamples & samples);

struct StreamErrorState {
    EventChannel::Sender events;
    std::shared_ptr<CaptureShared> shared;
};

void on_stream_error(const StreamErrorState & state, BackendError error);

// One sample at `index` of a block of `format`, as a float.
float sample_to_f32(CaptureSampleFormat format, const void * data, std::size_t index);

} // namespace recorder
