#pragma once

// Compute devices as the library reports them.

#include <ggml-backend.h>

namespace murmex {

enum class DeviceKind : int {
    unknown = 0,
    cpu = 1,
    metal = 2,
    vulkan = 3,
    cuda = 4,
    rocm = 5,
    sycl = 6,
    accel = 7,
    gpu = 8,
};

const char * backend_kind_name(int kind);
inline const char * backend_kind_name(DeviceKind kind) { return backend_kind_name(static_cast<int>(kind)); }

DeviceKind device_kind_of(ggml_backend_dev_t device);

// Whether `device` is one of the devices registered in this process.
bool is_registered_device(ggml_backend_dev_t device);

}  // namespace murmex
