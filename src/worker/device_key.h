#pragma once

#include "speech_binding/model.h"
#include "worker_protocol/records.h"

#include <string>

namespace sonvera::worker {

// The compact JSON array [kind, "id", device_id] or, for a device without an id, [kind, "name", name].
std::string device_identity_key(const murmex_cpp::NativeDevice & device);

worker_protocol::DeviceInfo device_info_of(const murmex_cpp::NativeDevice & device);

} // namespace sonvera::worker
