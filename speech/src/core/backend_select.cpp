/*
 * Starts the compute back ends for one model and gathers them in a DeviceSelection. The entry
 * point empties the selection, checks the request, then either searches the registered devices or
 * starts the one it was handed. Both ways append in scheduler order, a GPU first, accelerators
 * next and the CPU last. Whatever was appended before a failure stays in the selection, which
 * frees it on the next clear or on destruction, so error returns need no cleanup of their own.
 */
#include "core/backend_select.h"

#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/log.h"

#if defined(GGML_USE_METAL)
#include <ggml-metal.h>
#endif

#include <exception>
#include <stdexcept>

namespace murmex {
namespace {

// Gives log calls and name comparisons a non-null string even when the device or its name is
// missing.
const char * name_or_unknown(ggml_backend_dev_t device) {
    const char * name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

// Turns an exception from ggml into null, so callers have a single failure to check; the error is
// logged here and they only return the status.
ggml_backend_t start_cpu(const char * tag) {
    ggml_backend_t cpu = nullptr;
    try {
        cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    } catch (...) {
        cpu = nullptr;
    }
    if (cpu == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
    }
    return cpu;
}

// The device kind each GPU request names (requests 2, 3, 5, 6).
DeviceKind requested_gpu_kind(int request) {
    switch (request) {
    case MURMEX_BACKEND_METAL:
        return DeviceKind::metal;
    case MURMEX_BACKEND_VULKAN:
        return DeviceKind::vulkan;
    case MURMEX_BACKEND_CUDA:
        return DeviceKind::cuda;
    case MURMEX_BACKEND_ROCM:
        return DeviceKind::rocm;
    default:
        return DeviceKind::unknown;
    }
}

// An automatic request names no kind and comes out as unknown, so callers must test for it before
// comparing.
DeviceKind requested_kind(int request) {
    if (request == MURMEX_BACKEND_CPU || request == MURMEX_BACKEND_CPU_ACCEL) {
        return DeviceKind::cpu;
    }
    return requested_gpu_kind(request);
}

// A range check, which relies on the request values running without gaps from AUTO to ROCM.
bool valid_request(int request) {
    return request >= MURMEX_BACKEND_AUTO && request <= MURMEX_BACKEND_ROCM;
}

murmex_status select_without_device(int request, const char * tag, DeviceSelection & selection) {
    if (request == MURMEX_BACKEND_AUTO) {
        DeviceKind kind = DeviceKind::unknown;
        // Finding no GPU is not an error for an automatic request; primary stays null and the CPU
        // takes its place below.
        if (ggml_backend_t gpu = pick_gpu_backend(DeviceKind::gpu, tag, kind)) {
            selection.primary = gpu;
            selection.primary_kind = kind;
            selection.backends.push_back(gpu);
        }
        // Added before the CPU is started because the order of the list is the order the scheduler
        // receives, and the CPU must close it.
        add_accel_backends(selection.backends, tag);
        ggml_backend_t cpu = start_cpu(tag);
        if (cpu == nullptr) {
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        if (selection.primary == nullptr) {
            selection.primary = cpu;
            selection.primary_kind = DeviceKind::cpu;
        }
        selection.backends.push_back(cpu);
        return MURMEX_STATUS_OK;
    }
    if (request == MURMEX_BACKEND_CPU || request == MURMEX_BACKEND_CPU_ACCEL) {
        ggml_backend_t cpu = start_cpu(tag);
        if (cpu == nullptr) {
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        log(MURMEX_LOG_INFO, "%s: using cpu backend (%s)", tag,
            request == MURMEX_BACKEND_CPU ? "strict" : "with accel");
        selection.primary = cpu;
        selection.primary_kind = DeviceKind::cpu;
        // The strict CPU request differs from the accelerated one only here, in leaving the
        // accelerators out.
        if (request == MURMEX_BACKEND_CPU_ACCEL) {
            add_accel_backends(selection.backends, tag);
        }
        selection.backends.push_back(cpu);
        return MURMEX_STATUS_OK;
    }
    const DeviceKind wanted = requested_gpu_kind(request);
    DeviceKind kind = DeviceKind::unknown;
    ggml_backend_t gpu = pick_gpu_backend(wanted, tag, kind);
    // A GPU requested by name has no fallback: the load fails rather than moving quietly to the
    // CPU.
    if (gpu == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: %s backend requested but not available", tag, backend_kind_name(wanted));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    selection.primary = gpu;
    selection.primary_kind = kind;
    // Appended before the CPU is started, so that if the CPU fails the selection already owns the
    // GPU and will free it.
    selection.backends.push_back(gpu);
    add_accel_backends(selection.backends, tag);
    ggml_backend_t cpu = start_cpu(tag);
    if (cpu == nullptr) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    selection.backends.push_back(cpu);
    return MURMEX_STATUS_OK;
}

murmex_status select_with_device(int request, ggml_backend_dev_t device, const char * tag,
                                 DeviceSelection & selection) {
    // Comes before anything queries the handle, which is the caller's and may not belong to this
    // registry.
    if (!is_registered_device(device)) {
        log(MURMEX_LOG_ERROR, "%s: device handle is not registered with this runtime", tag);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const DeviceKind kind = device_kind_of(device);
    if (kind == DeviceKind::accel) {
        log(MURMEX_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", tag,
            name_or_unknown(device));
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Both CPU requests map to the cpu kind, so a CPU device satisfies either; an automatic
    // request accepts whatever kind the device has.
    if (request != MURMEX_BACKEND_AUTO && kind != requested_kind(request)) {
        log(MURMEX_LOG_ERROR, "%s: selected %s device does not match requested %s backend", tag,
            backend_kind_name(kind), backend_kind_name(requested_kind(request)));
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = init_device_backend(device, tag);
    if (backend == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: failed to initialize selected device %s", tag, name_or_unknown(device));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    log(MURMEX_LOG_INFO, "%s: using selected %s device: %s", tag, backend_kind_name(kind),
        name_or_unknown(device));
    // A device chosen by handle is kept with a warning, whereas the automatic search passes over
    // such a device.
    if (kind == DeviceKind::metal && metal_lacks_simdgroup_mm(device, backend)) {
        log(MURMEX_LOG_WARN,
            "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
            "incorrect and very slow",
            tag, name_or_unknown(device));
    }
    selection.primary = backend;
    selection.primary_kind = kind;
    // The primary is itself the CPU here, so no second one is started and it goes to the end of
    // the list. Accelerators join only for the CPU_ACCEL request, not for an automatic one.
    if (kind == DeviceKind::cpu) {
        if (request == MURMEX_BACKEND_CPU_ACCEL) {
            add_accel_backends(selection.backends, tag);
        }
        selection.backends.push_back(backend);
        return MURMEX_STATUS_OK;
    }
    selection.backends.push_back(backend);
    add_accel_backends(selection.backends, tag);
    ggml_backend_t cpu = start_cpu(tag);
    if (cpu == nullptr) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    selection.backends.push_back(cpu);
    return MURMEX_STATUS_OK;
}

} // namespace

DeviceSelection::~DeviceSelection() {
    clear();
}

void DeviceSelection::clear() {
    // Primary is also an entry of this list, so freeing the list covers it and primary must only
    // be reset, not freed again.
    for (ggml_backend_t backend : backends) {
        guarded_backend_free(backend);
    }
    backends.clear();
    primary = nullptr;
    primary_kind = DeviceKind::unknown;
    request = 0;
}

bool metal_lacks_simdgroup_mm(ggml_backend_dev_t device, ggml_backend_t backend) {
    // The test variable is consulted first, so a named device can be reported as lacking the
    // feature in builds without Metal too.
    if (fault_matches_device("MURMEX_TEST_METAL_NO_SIMDGROUP_MM", name_or_unknown(device))) {
        return true;
    }
#if defined(GGML_USE_METAL)
    // The null and Metal tests must precede the family query, which applies only to a Metal back
    // end.
    return backend != nullptr && ggml_backend_is_metal(backend) &&
           !ggml_backend_metal_supports_family(backend, 7);
#else
    (void)backend;
    return false;
#endif
}

ggml_backend_t init_device_backend(ggml_backend_dev_t device, const char * tag) {
    const char * name = name_or_unknown(device);
    try {
        // Thrown inside the try block, so the injected fault takes the same path as a real
        // exception from ggml.
        if (fault_matches_device("MURMEX_TEST_DEV_INIT_THROW", name)) {
            throw std::runtime_error("MURMEX_TEST_DEV_INIT_THROW fault injection");
        }
        return ggml_backend_dev_init(device, nullptr);
    } catch (const std::exception & e) {
        log(MURMEX_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", tag, name, e.what());
    } catch (...) {
        log(MURMEX_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", tag, name);
    }
    return nullptr;
}

ggml_backend_t pick_gpu_backend(DeviceKind kind, const char * tag, DeviceKind & out_kind) {
    std::vector<ggml_backend_dev_t> candidates;
    // Two passes put discrete GPUs ahead of integrated ones whatever the registry order:
    // integrated A, discrete B becomes B, A. Within a type the registry order is kept.
    for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t device = ggml_backend_dev_get(i);
            if (ggml_backend_dev_type(device) == type) {
                candidates.push_back(device);
            }
        }
    }
    for (ggml_backend_dev_t device : candidates) {
        const DeviceKind device_kind = device_kind_of(device);
        // DeviceKind::gpu acts as a wildcard; any other kind must match exactly.
        if (kind != DeviceKind::gpu && device_kind != kind) {
            continue;
        }
        ggml_backend_t backend = init_device_backend(device, tag);
        // A device that fails to start does not end the search; the next candidate gets its turn.
        if (backend == nullptr) {
            continue;
        }
        if (device_kind == DeviceKind::metal && metal_lacks_simdgroup_mm(device, backend)) {
            // Only the wildcard search skips the device, since another GPU or the CPU can still
            // serve. A request for Metal itself goes on with a warning.
            if (kind == DeviceKind::gpu) {
                log(MURMEX_LOG_WARN,
                    "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", tag,
                    name_or_unknown(device));
                // No selection owns this back end yet, so it has to be freed before moving on.
                guarded_backend_free(backend);
                continue;
            }
            log(MURMEX_LOG_WARN,
                "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription "
                "may be "
                "incorrect and very slow",
                tag, name_or_unknown(device));
        }
        log(MURMEX_LOG_INFO, "%s: using %s backend: %s", tag, backend_kind_name(device_kind),
            name_or_unknown(device));
        // Written only on success, so callers set their own starting value.
        out_kind = device_kind;
        return backend;
    }
    return nullptr;
}

// Accelerators are optional: one that fails to start is left out, and nothing is reported to the
// caller.
void add_accel_backends(std::vector<ggml_backend_t> & backends, const char * tag) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) {
            continue;
        }
        if (ggml_backend_t backend = init_device_backend(device, tag)) {
            log(MURMEX_LOG_INFO, "%s: using accel backend: %s", tag, name_or_unknown(device));
            backends.push_back(backend);
        }
    }
}

// Counts unknown and accel as host kinds along with cpu, so a selection that was never filled
// takes the GPU roads only through the test switch.
bool takes_gpu_roads(const DeviceSelection & selection) {
    const DeviceKind kind = selection.primary_kind;
    const bool host = kind == DeviceKind::unknown || kind == DeviceKind::cpu || kind == DeviceKind::accel;
    return !host || gpu_roads_on_cpu();
}

murmex_status select_model_backend(int request, ggml_backend_dev_t device, const char * tag,
                                   DeviceSelection & selection) {
    // Frees the back ends of an earlier selection first, even if the new request then proves
    // invalid, so nothing may still be using them.
    selection.clear();
    // An invalid request is stored as 0, so the field never holds a value outside the enumeration.
    selection.request = valid_request(request) ? request : 0;
    if (!valid_request(request)) {
        log(MURMEX_LOG_ERROR, "%s: invalid murmex_backend_request value %d", tag, request);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    return device == nullptr ? select_without_device(request, tag, selection)
                             : select_with_device(request, device, tag, selection);
}

} // namespace murmex
