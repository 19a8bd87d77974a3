/*
 * Reports sources that appear, vanish or become the default, by following server events on a
 * private connection. start records the present sources and the default name, then subscribes.
 * on_event answers a removal from that cache, but asks the server about new sources and server
 * changes, whose replies land in on_new_source and on_server. These handlers update the cache and
 * pass their notices through notify. The cache is touched only under the loop's lock or on the
 * loop's thread.
 */
#include "backend/pulseaudio/pulse_backend.h"

#include "capture/log.h"

#include <map>

namespace recorder {
namespace {

std::string id_of(const std::string & source) {
    return std::string(pulse_id_word) + ":" + source;
}

// Its own connection, so its subscription lives and dies with it. Notices run on that connection's loop.
class PulseDeviceWatch final : public DeviceWatch {
public:
    explicit PulseDeviceWatch(DeviceNoticeCallback callback) : callback_(std::move(callback)) {}

    ~PulseDeviceWatch() override {
        if (connection_) {
            PulseLock lock(connection_->loop());
            // Replies to queries already sent can still arrive between the end of this lock scope
            // and the end of the connection; the flag makes their handlers return without a
            // notice.
            stopped_ = true;
            pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        }
        connection_.reset(); // ends the loop before the rest goes
    }

    std::expected<void, BackendError> start() {
        auto c = PulseConnection::connect();
        if (!c)
            return std::unexpected(backend_error_from_stream_error(c.error()));
        connection_ = *c;
        // This query and the next take the loop's lock themselves, so they run before the lock is
        // taken below.
        auto sources = connection_->sources();
        if (!sources)
            return std::unexpected(backend_error_from_stream_error(sources.error()));
        auto default_name = connection_->default_source();
        PulseLock lock(connection_->loop());
        // Sources that are already present are cached without a notice. The cache is needed later
        // because a removal event carries only an index.
        for (const SourceFacts & s : *sources)
            known_[s.index] = s;
        // A failed query is not fatal: default_ stays empty, and the next server event that names
        // a default source is then reported as a change.
        if (default_name)
            default_ = *default_name;
        pa_context_set_subscribe_callback(connection_->context(), on_event, this);
        bool done = false;
        // Lives on this stack frame, which works because await cancels the operation before it
        // returns, so the callback cannot write here afterwards.
        struct Ack {
            bool * done;
            pa_threaded_mainloop * loop;
        } ack{&done, connection_->loop()};
        auto * op = pa_context_subscribe(
            connection_->context(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            [](pa_context *, int, void * data) {
                auto * a = static_cast<Ack *>(data);
                *a->done = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &ack);
        if (!connection_->await(op, done))
            return std::unexpected(backend_error_from_stream_error(connection_->error(
                StreamErrorCategory::HostUnavailable, "cannot watch the PulseAudio sources")));
        return {};
    }

private:
    static void on_event(pa_context * ctx, pa_subscription_event_type_t type, std::uint32_t index,
                         void * self) {
        auto * me = static_cast<PulseDeviceWatch *>(self);
        // The event type packs two values: 0x21 splits into facility 1, a source, and kind 0x20, a
        // removal.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_NEW) {
            // The loop's thread must not block waiting for the reply, so the query only names a
            // callback. The unref gives up this reference and does not cancel the request.
            if (auto * op = pa_context_get_source_info_by_index(ctx, index, on_new_source, me))
                pa_operation_unref(op);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            auto it = me->known_.find(index);
            if (it == me->known_.end())
                return;
            // Copied before the erase, which destroys the entry; the server can no longer describe
            // a source that is gone.
            const SourceFacts gone = it->second;
            me->known_.erase(it);
            me->notify({DeviceNotice::Lost, id_of(gone.name), gone.description});
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (auto * op = pa_context_get_server_info(ctx, on_server, me))
                pa_operation_unref(op);
        }
    }

    static void on_new_source(pa_context *, const pa_source_info * i, int eol, void * self) {
        auto * me = static_cast<PulseDeviceWatch *>(self);
        // libpulse ends a listing with an extra call where eol is positive and signals an error
        // with a negative one; neither carries a source.
        if (eol != 0 || i == nullptr || me->stopped_)
            return;
        SourceFacts f;
        f.index = i->index;
        f.name = i->name != nullptr ? i->name : "";
        f.description = i->description != nullptr ? i->description : f.name;
        me->known_[f.index] = f;
        me->notify({DeviceNotice::Added, id_of(f.name), f.description});
    }

    static void on_server(pa_context *, const pa_server_info * i, void * self) {
        auto * me = static_cast<PulseDeviceWatch *>(self);
        if (i == nullptr || me->stopped_)
            return;
        const std::string now = i->default_source_name != nullptr ? i->default_source_name : "";
        // Server events also come for changes that leave the default source alone, so an unchanged
        // name is ignored.
        if (now == me->default_)
            return;
        me->default_ = now;
        std::string name;
        // The display name comes from the cache and stays empty when no cached source has this
        // name.
        for (const auto & [index, s] : me->known_)
            if (s.name == now)
                name = s.description;
        me->notify({DeviceNotice::DefaultChanged, now.empty() ? "" : id_of(now), name});
    }

    void notify(const DeviceNotice & notice) {
        if (stopped_ || !callback_)
            return;
        // The caller here is libpulse, which is C code, so an exception must not travel further.
        try {
            callback_(notice);
        } catch (...) {
            log_at(pulse_target, spdlog::level::err, "a device notice callback threw; the notice is dropped");
        }
    }

    DeviceNoticeCallback callback_;
    std::map<std::uint32_t, SourceFacts> known_;
    std::string default_;
    bool stopped_ = false;
    std::shared_ptr<PulseConnection> connection_;
};

} // namespace

std::expected<std::unique_ptr<DeviceWatch>, BackendError> start_pulse_watch(DeviceNoticeCallback callback) {
    auto watch = std::make_unique<PulseDeviceWatch>(std::move(callback));
    // On failure the watch is destroyed here, and its destructor copes both with no connection and
    // with one whose subscription failed.
    if (auto started = watch->start(); !started)
        return std::unexpected(started.error());
    return watch;
}

} // namespace recorder
