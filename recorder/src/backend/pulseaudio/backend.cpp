/*
 * Lists PulseAudio sources, resolves an id or the server's default to one of them, and starts
 * capture on it. Listing and opening both get their connection from connection(), which shares one
 * under lock_ and replaces it once it is dead. Both also build their rows with the same function,
 * so an id taken from the listing can be matched again at open. The resolved input keeps the
 * connection and a snapshot of the source until build_input_stream passes them on to the stream.
 * Watching for devices does not use the shared connection.
 */
#include "backend/device_rows.h"
#include "backend/pulseaudio/pulse_backend.h"

#include "capture/log.h"

#include <fmt/format.h>

namespace recorder {
namespace {

// The description wins over the category's own sentence. The category is passed only as a hint,
// since the classification may refine it from the text.
BackendError as_backend_error(const PlatformError & e) {
    return classify_backend_error(category_hint(e.category),
                                  e.description.value_or(std::string(category_text(e.category))));
}

// A source with an empty name gets no uid, so its row falls back to the "name#counter" id. An
// invalid sample spec leaves the channel count unset.
std::vector<RawInputDevice> raw_devices(const std::vector<SourceFacts> & sources) {
    std::vector<RawInputDevice> raw;
    for (const SourceFacts & s : sources) {
        RawInputDevice r;
        r.index = s.index;
        r.name = s.description;
        if (!s.name.empty())
            r.uid = s.name;
        if (pa_sample_spec_valid(&s.spec))
            r.channels = s.spec.channels;
        r.is_monitor = s.is_monitor;
        raw.push_back(std::move(r));
    }
    return raw;
}

class PulseResolvedInput final : public ResolvedInput {
public:
    PulseResolvedInput(std::shared_ptr<PulseConnection> c, InputDevice d, SourceFacts s)
        : connection_(std::move(c)), device_(std::move(d)), source_(std::move(s)) {}

    const InputDevice & device() const override { return device_; }
    NativeFormat native_format() const override {
        // Rate and channel count are the source's own, but the sample format is reported as F32
        // whatever the source's spec says.
        return {source_.spec.rate, source_.spec.channels, CaptureSampleFormat::F32};
    }
    std::expected<std::unique_ptr<InputStream>, BackendError>
    build_input_stream(DataCallback data, ErrorCallback error) override {
        if (source_.spec.channels == 0)
            return std::unexpected(
                wrap_backend_error("Failed to build input stream",
                                   {StreamErrorCategory::InvalidInput, "channel count must be at least 1"}));
        if (source_.spec.rate == 0)
            return std::unexpected(
                wrap_backend_error("Failed to build input stream",
                                   {StreamErrorCategory::InvalidInput, "sample rate must be at least 1 Hz"}));
        // The hold copies connection_ before the next statement moves it away, so these two must
        // stay in this order, and a resolved input is good for one stream. The card is not
        // switched here, as take has not been called yet.
        HeadsetHold hold(pulse_card_profiles(connection_), source_.name);
        return start_pulse_stream(std::move(connection_), source_, std::move(data), std::move(error),
                                  std::move(hold));
    }

private:
    std::shared_ptr<PulseConnection> connection_;
    InputDevice device_;
    SourceFacts source_;
};

} // namespace

// lock_ stays held while connecting, so callers arriving together wait for one attempt and then
// share its result. After a failure current_ is empty and the next call tries afresh.
std::expected<std::shared_ptr<PulseConnection>, BackendError> PulseBackend::connection() {
    std::lock_guard guard(lock_);
    if (current_ && current_->alive())
        return current_;
    current_.reset();
    auto fresh = PulseConnection::connect();
    if (!fresh)
        return std::unexpected(as_backend_error(fresh.error()));
    current_ = *fresh;
    return current_;
}

std::expected<std::vector<InputDevice>, BackendError> PulseBackend::list_input_devices() {
    auto c = connection();
    if (!c)
        return std::unexpected(c.error());
    auto sources = (*c)->sources();
    if (!sources)
        return std::unexpected(as_backend_error(sources.error()));
    auto default_name = (*c)->default_source();
    std::optional<std::string> default_uid;
    // A failed query for the default is not an error for the listing; it only means that no device
    // is marked as default.
    if (default_name && !default_name->empty())
        default_uid = *default_name;
    std::vector<InputDevice> out;
    for (DeviceRow & row :
         build_device_rows(raw_devices(*sources), default_uid, pulse_id_word, pulse_backend_name, true))
        out.push_back(std::move(row.device));
    return out;
}

std::expected<std::unique_ptr<ResolvedInput>, BackendError>
PulseBackend::open_device(const std::optional<std::string> & id) {
    const auto began = std::chrono::steady_clock::now();
    auto c = connection();
    if (!c)
        return std::unexpected(c.error());
    auto sources = (*c)->sources();
    if (!sources)
        return std::unexpected(as_backend_error(sources.error()));
    auto default_name = (*c)->default_source();
    std::optional<std::string> default_uid;
    if (default_name && !default_name->empty())
        default_uid = *default_name;
    // Channel counts are left out because the chosen device gets its count from the source below,
    // once the spec has been checked.
    const std::vector<DeviceRow> rows =
        build_device_rows(raw_devices(*sources), default_uid, pulse_id_word, pulse_backend_name, false);

    const DeviceRow * chosen = nullptr;
    if (id) {
        for (const DeviceRow & row : rows) {
            // The whole id must match. An id with a counter, such as "Mic#1", means the second
            // device of that name in the present listing, so it can point elsewhere when devices
            // come or go.
            if (row.device.id == *id) {
                chosen = &row;
                break;
            }
        }
        if (chosen == nullptr)
            return std::unexpected(
                BackendError{fmt::format("No input device with ID {}", *id), BackendErrorKind::NoDevice});
    } else {
        // Must come before the search: two empty optionals compare equal, so without this check a
        // row with no uid would be taken for the default.
        if (!default_uid)
            return std::unexpected(BackendError{"No input device found", BackendErrorKind::NoDevice});
        for (const DeviceRow & row : rows) {
            if (row.uid == default_uid) {
                chosen = &row;
                break;
            }
        }
        if (chosen == nullptr)
            return std::unexpected(BackendError{"No input device found", BackendErrorKind::NoDevice});
    }
    log_at(pulse_target, spdlog::level::debug, "resolve_device={}",
           debug_duration(std::chrono::steady_clock::now() - began));

    // Rows carry no sample spec, so the chosen row is traced back to its source through the index
    // they share.
    const SourceFacts * source = nullptr;
    for (const SourceFacts & s : *sources)
        if (s.index == chosen->index)
            source = &s;
    if (source == nullptr || !pa_sample_spec_valid(&source->spec))
        return std::unexpected(wrap_backend_error(
            "Failed to fetch preferred config",
            {StreamErrorCategory::UnsupportedConfiguration, "the source reports no valid sample format"}));
    InputDevice device = chosen->device;
    device.channels = source->spec.channels;
    return std::make_unique<PulseResolvedInput>(*c, std::move(device), *source);
}

std::expected<std::unique_ptr<DeviceWatch>, BackendError>
PulseBackend::watch_devices(DeviceNoticeCallback callback) {
    return start_pulse_watch(std::move(callback));
}

std::shared_ptr<InputBackend> default_backend() {
    // Built on the first call and then shared, so users of the default back end also share its
    // connection.
    static const std::shared_ptr<InputBackend> backend = std::make_shared<PulseBackend>();
    return backend;
}

} // namespace recorder
