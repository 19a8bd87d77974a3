#pragma once

// Turns a recorder configuration into a running stream (kept by the device thread) and the parts the
// delivery thread needs, or refuses it with a precise error.

#include "capture/delivery/delivery.h"
#include "capture/shared.h"
#include "recorder/backend.h"
#include "recorder/config.h"

#include <expected>
#include <memory>

namespace recorder {

struct CaptureCore {
    std::unique_ptr<InputStream> stream;
    InputDevice device;
    std::uint32_t device_rate = 0;
    std::uint16_t device_channels = 0;
    std::uint32_t output_rate = 0;
    std::uint16_t ring_channels = 0;
    std::size_t frames_per_chunk = 0;
    DeliveryParts delivery;
};

std::expected<CaptureCore, RecorderError> start_capture_engine(InputBackend & backend,
                                                               const RecorderConfig & config,
                                                               const std::shared_ptr<CaptureShared> & shared,
                                                               EventChannel::Sender events,
                                                               Duration stop_flush_bound);

} // namespace recorder
