#pragma once

// Loaded models and their sessions, owned by RAII handles, and the queries on them.

#include "speech_binding/binding_error.h"
#include "worker_protocol/records.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct murmex_model;
struct murmex_session;
struct murmex_device_info;
struct ggml_backend_device;

namespace sonvera::murmex_cpp {

// One loaded model, shared by the application's holder, its sessions and its stream. The lock serialises
// runs and stream calls on the model; `stream_active` says a stream has it.
struct ModelCore {
    explicit ModelCore(murmex_model * h) : handle(h) {}
    ~ModelCore();
    ModelCore(const ModelCore &) = delete;
    ModelCore & operator=(const ModelCore &) = delete;

    murmex_model * handle;
    std::mutex lock;
    bool stream_active = false; // guarded by `lock`
};
using Model = std::shared_ptr<ModelCore>;

class Session {
public:
    Session(Model model, murmex_session * handle) : model_(std::move(model)), handle_(handle) {}
    ~Session();
    Session(Session && other) noexcept;
    Session & operator=(Session && other) noexcept;
    Session(const Session &) = delete;
    Session & operator=(const Session &) = delete;

    murmex_session * handle() const { return handle_; }
    const Model & model() const { return model_; }

private:
    Model model_;
    murmex_session * handle_;
};

struct NativeDevice {
    std::optional<std::uint64_t> index; // absent for the device of a loaded model
    std::string name;
    std::string description;
    std::string kind; // the back end that drives it
    std::optional<std::string> device_id;
    std::uint64_t memory_total = 0;
    std::uint64_t memory_free = 0;
    ggml_backend_device * handle = nullptr;
    worker_protocol::DeviceKind device_type = worker_protocol::DeviceKind::Unknown;
};

struct LoadOptions {
    worker_protocol::BackendKind backend = worker_protocol::BackendKind::Auto;
    std::optional<NativeDevice> device; // only its handle is used
};

std::expected<Model, BindingError> load_model(const std::string & path, const LoadOptions & options);
std::expected<Session, BindingError> session_init(const Model & model);

std::vector<NativeDevice> list_devices();
NativeDevice device_from_native(const murmex_device_info & info, ggml_backend_device * handle,
                                std::optional<std::uint64_t> index);
worker_protocol::DeviceKind device_kind_from_native(std::int32_t device_type);
std::expected<NativeDevice, BindingError> model_device_info(const Model & model);
std::expected<worker_protocol::Capabilities, BindingError> model_capabilities(const Model & model);

std::string model_backend(const Model & model);
std::string model_arch(const Model & model);
std::string model_variant(const Model & model);
bool model_supports(const Model & model, unsigned feature_bit);

worker_protocol::TimestampKind timestamp_kind_from_native(int kind);

} // namespace sonvera::murmex_cpp
