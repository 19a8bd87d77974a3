/*
 * Classifies ggml's compute devices and exposes them through a C interface. A caller takes the
 * count, fetches a handle by index and passes it to murmex_device_get_info, which checks the
 * handle against the registry before querying it. The entry points run their bodies through
 * guarded and pass results out by captured reference or through the caller's record.
 */
#include "core/devices.h"

#include "core/guard.h"
#include "core/records.h"
#include "murmex.h"

#include <cstring>

namespace murmex {
namespace {

// Null text matches no prefix, so a registry without a name falls through to the generic GPU kind.
bool starts_with(const char * text, const char * prefix) {
    return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

const char * backend_kind_name(int kind) {
    // The order must follow the values of DeviceKind, which index this table. Numbers outside 1..8
    // give "unknown" instead of reading past it.
    static const char * const names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
    return (kind >= 1 && kind <= 8) ? names[kind] : "unknown";
}

DeviceKind device_kind_of(ggml_backend_dev_t device) {
    if (device == nullptr) {
        return DeviceKind::unknown;
    }
    switch (ggml_backend_dev_type(device)) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return DeviceKind::cpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return DeviceKind::accel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    // ggml's device type says only that this is a GPU, discrete or integrated; the maker's
    // interface is told apart below by the name of the backend registry.
    case GGML_BACKEND_DEVICE_TYPE_IGPU: break;
    default: return DeviceKind::unknown;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char * reg_name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    if (starts_with(reg_name, "MTL") || starts_with(reg_name, "Metal")) return DeviceKind::metal;
    if (starts_with(reg_name, "Vulkan")) return DeviceKind::vulkan;
    if (starts_with(reg_name, "CUDA")) return DeviceKind::cuda;
    if (starts_with(reg_name, "ROCm")) return DeviceKind::rocm;
    if (starts_with(reg_name, "SYCL")) return DeviceKind::sycl;
    // A GPU whose registry matches none of the prefixes is still reported as a GPU rather than as
    // unknown.
    return DeviceKind::gpu;
}

// Compares pointer values only and never dereferences the handle, so it can be asked about one
// that no longer refers to a device.
bool is_registered_device(ggml_backend_dev_t device) {
    if (device == nullptr) {
        return false;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (ggml_backend_dev_get(i) == device) {
            return true;
        }
    }
    return false;
}

}  // namespace murmex

extern "C" {

int murmex_device_count(void) {
    // Declared outside the lambda, so 0 is what the caller gets if the body ends before assigning
    // it.
    int count = 0;
    murmex::guarded("murmex_device_count", [&] {
        count = static_cast<int>(ggml_backend_dev_count());
        return MURMEX_STATUS_OK;
    });
    return count;
}

struct ggml_backend_device * murmex_device_get(int index) {
    ggml_backend_dev_t device = nullptr;
    murmex::guarded("murmex_device_get", [&] {
        // The sign is tested before the cast, which would turn -1 into a huge index. An index out
        // of range yields null.
        if (index >= 0 && static_cast<size_t>(index) < ggml_backend_dev_count()) {
            device = ggml_backend_dev_get(static_cast<size_t>(index));
        }
        return MURMEX_STATUS_OK;
    });
    return device;
}

murmex_status murmex_device_get_info(struct ggml_backend_device * device, murmex_device_info * info) {
    return murmex::guarded("murmex_device_get_info", [&] {
        if (info == nullptr) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        // The caller must set struct_size beforehand: it is read before anything is written, and a
        // record smaller than the minimum is refused.
        if (info->struct_size < MURMEX_DEVICE_INFO_MIN_SIZE) {
            return MURMEX_STATUS_BAD_STRUCT_SIZE;
        }
        // The registry check has to precede the property calls below, which work on the handle
        // itself.
        if (device == nullptr || !murmex::is_registered_device(device)) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(device, &props);
        const char * kind_name = murmex::backend_kind_name(murmex::device_kind_of(device));
        const char * name = ggml_backend_dev_name(device);
        const char * description = ggml_backend_dev_description(device);

        // The answer is built in a local record and copied out at the end by write_record, so the
        // refusals above leave the caller's record as it was.
        murmex_device_info image;
        murmex_device_info_init(&image);
        // The first non-empty text wins: the device's name, then the name in its properties, then
        // the kind, so the name is never null or empty.
        if (name != nullptr && name[0] != '\0') {
            image.name = name;
        } else if (props.name != nullptr && props.name[0] != '\0') {
            image.name = props.name;
        } else {
            image.name = kind_name;
        }
        image.description = description != nullptr ? description : (props.description != nullptr ? props.description : "");
        image.backend = kind_name;
        image.device_id = props.device_id;
        image.memory_total = props.memory_total;
        image.memory_free = props.memory_free;
        const int type = static_cast<int>(ggml_backend_dev_type(device));
        // Type numbers of 4 and above are reported as 1.
        image.device_type = type < 4 ? type : 1;
        murmex::write_record(image, info, MURMEX_DEVICE_INFO_MIN_SIZE);
        return MURMEX_STATUS_OK;
    });
}

}  // extern "C"
