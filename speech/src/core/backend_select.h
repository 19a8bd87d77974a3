#pragma once

// Choosing a model's compute back ends from the load request (and optionally a device handle).

#include "core/devices.h"
#include "murmex.h"

#include <ggml-backend.h>

#include <vector>

namespace murmex {

// The back ends of one model. It owns every started back end in `backends` and frees them (guarded).
struct DeviceSelection {
    DeviceSelection() = default;
    ~DeviceSelection();
    DeviceSelection(const DeviceSelection &) = delete;
    DeviceSelection & operator=(const DeviceSelection &) = delete;
    void clear();

    int request = 0;
    ggml_backend_t primary = nullptr;
    DeviceKind primary_kind = DeviceKind::unknown;
    // Handed to each session's scheduler: a non-CPU primary first, then accelerators, the CPU last.
    std::vector<ggml_backend_t> backends;
};

// Whether a model takes the roads only GPU devices take (fixed step graphs, batched decoding): on a GPU,
// or on the CPU when the test switch asks for them.
bool takes_gpu_roads(const DeviceSelection & selection);

murmex_status select_model_backend(int request, ggml_backend_dev_t device, const char * tag,
                                   DeviceSelection & selection);

// The first usable GPU back end of `kind` (DeviceKind::gpu: any kind), started; null when none.
ggml_backend_t pick_gpu_backend(DeviceKind kind, const char * tag, DeviceKind & out_kind);

void add_accel_backends(std::vector<ggml_backend_t> & backends, const char * tag);

// Starts a device; null (with a warning) when it fails or throws.
ggml_backend_t init_device_backend(ggml_backend_dev_t device, const char * tag);

// Whether a Metal device lacks the simdgroup matrix multiply of Apple7-family GPUs.
bool metal_lacks_simdgroup_mm(ggml_backend_dev_t device, ggml_backend_t backend);

} // namespace murmex
