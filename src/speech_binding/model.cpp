/*
 * Turns the speech library's C calls into owned C++ values: a loaded file becomes a shared
 * `ModelCore`, a session opened on it becomes a `Session`, and device and capability records
 * become protocol types. `Session` keeps a reference to its model, so the native model outlives
 * the native session. Calls that can fail return `std::expected` with a `BindingError`. Native
 * records go through their init function before the library reads or fills them, and texts are
 * copied out, so results hold no pointers into those records except the raw device handle.
 */
#include "speech_binding/model.h"

#include "speech_binding/logging.h"
#include "speech_binding/text.h"
#include "speech_binding/version.h"

#include <murmex.h>

namespace sonvera::murmex_cpp {
namespace {

using worker_protocol::BackendKind;
using worker_protocol::DeviceKind;

// The switch has no default, so a compiler can warn when a new `BackendKind` is left out. The
// return after it catches values that match no enumerator, such as a number cast to the enum.
std::uint32_t backend_request(BackendKind backend) {
    switch (backend) {
    case BackendKind::Auto:
        return MURMEX_BACKEND_AUTO;
    case BackendKind::Cpu:
        return MURMEX_BACKEND_CPU;
    case BackendKind::CpuAccel:
        return MURMEX_BACKEND_CPU_ACCEL;
    case BackendKind::Metal:
        return MURMEX_BACKEND_METAL;
    case BackendKind::Vulkan:
        return MURMEX_BACKEND_VULKAN;
    case BackendKind::Cuda:
        return MURMEX_BACKEND_CUDA;
    case BackendKind::Rocm:
        return MURMEX_BACKEND_ROCM;
    }
    return MURMEX_BACKEND_AUTO;
}

// Copies a C array of texts. The count is tested before the cast to `size_t`: -1 would turn into a
// huge number and make `reserve` throw. A null array or a count below 1 gives an empty list.
std::vector<std::string> text_list(const char * const * texts, std::int32_t count) {
    std::vector<std::string> out;
    if (texts == nullptr || count < 1)
        return out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i)
        out.push_back(from_c_text(texts[i]));
    return out;
}

} // namespace

// Runs when the last shared pointer goes. Every `Session` holds one, so its native session has
// been freed by then.
ModelCore::~ModelCore() {
    murmex_model_free(handle);
}

// The body runs before the members are destroyed, so the session is freed while `model_` still
// keeps its model loaded. A null handle marks a moved-from session, which owns nothing.
Session::~Session() {
    if (handle_ != nullptr)
        murmex_session_free(handle_);
}

// Moving the shared pointer empties the source, but copying the raw handle does not. It has to be
// cleared by hand, or both destructors would free the same session.
Session::Session(Session && other) noexcept : model_(std::move(other.model_)), handle_(other.handle_) {
    other.handle_ = nullptr;
}

// The order matters: the old session is freed first, while `model_` still refers to its model, and
// `model_` is replaced last because that may drop the final reference and free the model. Without
// the self test, assigning a session to itself would free it and leave a null handle.
Session & Session::operator=(Session && other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr)
            murmex_session_free(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
        model_ = std::move(other.model_);
    }
    return *this;
}

// The version check and the path conversion come first, so either can fail before the library is
// asked to load anything. Only an OK status turns the handle into a `ModelCore`, which from then
// on owns and frees it.
std::expected<Model, BindingError> load_model(const std::string & path, const LoadOptions & options) {
    if (const auto & mismatch = check_native_version())
        return std::unexpected(BindingError::of(ErrorKind::VersionMismatch, *mismatch));
    auto c_path = to_c_text(std::string_view(path));
    if (!c_path)
        return std::unexpected(std::move(c_path.error()));
    murmex_model_load_params params;
    // The init call writes the record, so it must come before the two assignments, which it would
    // otherwise overwrite.
    murmex_model_load_params_init(&params);
    params.backend = backend_request(options.backend);
    params.device = options.device ? options.device->handle : nullptr;
    murmex_model * handle = nullptr;
    // Must exist before the native call, on the same thread, to catch its log lines, and must
    // still be in scope when `first_error()` is read for the error.
    NativeErrorCapture cause;
    const murmex_status status = murmex_model_load_file(c_path->c_str(), &params, &handle);
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "load " + path, cause.first_error()));
    return std::make_shared<ModelCore>(handle);
}

// `model` must not be null. The session gets its own copy of the shared pointer, so the caller may
// drop the model while the session is still in use.
std::expected<Session, BindingError> session_init(const Model & model) {
    murmex_session_params params;
    murmex_session_params_init(&params);
    murmex_session * handle = nullptr;
    NativeErrorCapture cause;
    const murmex_status status = murmex_session_init(model->handle, &params, &handle);
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "session init", cause.first_error()));
    return Session(model, handle);
}

// Maps number by number, so `DeviceKind` may be reordered freely. A number outside 0 to 3, say 7,
// becomes `Unknown` instead of an error.
DeviceKind device_kind_from_native(std::int32_t device_type) {
    switch (device_type) {
    case 0:
        return DeviceKind::Cpu;
    case 1:
        return DeviceKind::Gpu;
    case 2:
        return DeviceKind::Igpu;
    case 3:
        return DeviceKind::Accel;
    default:
        return DeviceKind::Unknown;
    }
}

// The cast relies on the enumerators of `TimestampKind` having the library's numbers 0 to 4;
// renumbering them would change the result silently. The range test keeps other values out of the
// enum: -1 and 5 both give `None`.
worker_protocol::TimestampKind timestamp_kind_from_native(int kind) {
    if (kind < 0 || kind > 4)
        return worker_protocol::TimestampKind::None;
    return static_cast<worker_protocol::TimestampKind>(kind);
}

// Texts are copied, so `info` may be a temporary of the caller. The handle is stored as a plain
// pointer and is not owned by the record.
NativeDevice device_from_native(const murmex_device_info & info, ggml_backend_device * handle,
                                std::optional<std::uint64_t> index) {
    NativeDevice d;
    d.index = index;
    d.name = from_c_text(info.name);
    d.description = from_c_text(info.description);
    d.kind = from_c_text(info.backend);
    d.device_id = optional_from_c_text(info.device_id);
    d.memory_total = info.memory_total;
    d.memory_free = info.memory_free;
    d.handle = handle;
    d.device_type = device_kind_from_native(info.device_type);
    return d;
}

// `index` is the library's device number, not the position in the returned list. If device 1 of 0,
// 1 and 2 cannot be read, the list holds two entries with indexes 0 and 2.
std::vector<NativeDevice> list_devices() {
    std::vector<NativeDevice> devices;
    const int count = murmex_device_count();
    if (count < 1)
        return devices;
    devices.reserve(static_cast<std::size_t>(count));
    // The loop runs to this second count. The first one only sizes the reservation, so a
    // difference between them costs at most a reallocation or some spare room.
    const int bound = murmex_device_count();
    for (int i = 0; i < bound; ++i) {
        ggml_backend_device * handle = murmex_device_get(i);
        // A device without a handle or readable info is skipped, so it does not hide the others.
        if (handle == nullptr)
            continue;
        murmex_device_info info;
        murmex_device_info_init(&info);
        if (murmex_device_get_info(handle, &info) != MURMEX_STATUS_OK)
            continue;
        devices.push_back(device_from_native(info, handle, static_cast<std::uint64_t>(i)));
    }
    return devices;
}

// The library names the model's device by handle alone, so the index stays absent. Nothing
// captures the log here: an error carries just the status and the call's name.
std::expected<NativeDevice, BindingError> model_device_info(const Model & model) {
    ggml_backend_device * handle = murmex_model_device(model->handle);
    if (handle == nullptr)
        return std::unexpected(BindingError::of(ErrorKind::Backend, "model has no resolved device"));
    murmex_device_info info;
    murmex_device_info_init(&info);
    const murmex_status status = murmex_device_get_info(handle, &info);
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "device_get_info"));
    return device_from_native(info, handle, std::nullopt);
}

// Flags arrive as integers, and any nonzero value counts as true. The language lists are copied,
// so the result can outlive both `caps` and the model.
std::expected<worker_protocol::Capabilities, BindingError> model_capabilities(const Model & model) {
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    const murmex_status status = murmex_model_get_capabilities(model->handle, &caps);
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "capabilities"));
    worker_protocol::Capabilities c;
    c.native_sample_rate = caps.native_sample_rate;
    c.languages = text_list(caps.languages, caps.n_languages);
    c.translate_target_languages =
        text_list(caps.translate_target_languages, caps.n_translate_target_languages);
    c.max_timestamp_kind = timestamp_kind_from_native(caps.max_timestamp_kind);
    c.supports_language_detect = caps.supports_language_detect != 0;
    c.supports_translate = caps.supports_translate != 0;
    c.supports_streaming = caps.supports_streaming != 0;
    c.supports_spec_decode = caps.supports_spec_decode != 0;
    c.max_audio_ms = caps.max_audio_ms;
    return c;
}

// Returns a copy, as do the two queries below, so the text stays valid after the model is freed.
std::string model_backend(const Model & model) {
    return from_c_text(murmex_model_backend(model->handle));
}

std::string model_arch(const Model & model) {
    return from_c_text(murmex_model_arch_string(model->handle));
}

std::string model_variant(const Model & model) {
    return from_c_text(murmex_model_variant_string(model->handle));
}

bool model_supports(const Model & model, unsigned feature_bit) {
    return murmex_model_supports(model->handle, feature_bit) != 0;
}

} // namespace sonvera::murmex_cpp
