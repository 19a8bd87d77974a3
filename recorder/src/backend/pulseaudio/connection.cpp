/*
 * Turns PulseAudio's asynchronous context calls into blocking ones. A query takes the loop lock,
 * starts an operation whose callback fills a record on the caller's stack, and sleeps until that
 * callback sets done and signals the loop. Callbacks run on the loop thread with the lock held, so
 * the records need no locking of their own. Waiting ends early on a timeout or a failed context.
 * The blocking calls must not be made from the loop thread, which would be waiting for itself.
 */
#include "backend/pulseaudio/connection.h"

#include <pulse/rtclock.h>

#include <cstring>

namespace recorder {
namespace {

// Carries no state: it wakes the waiting threads, and each checks its own condition again.
void signal_loop(pa_context *, void * loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
}

struct Timer {
    pa_threaded_mainloop * loop;
    bool fired = false;
};

void timer_fired(pa_mainloop_api *, pa_time_event *, const struct timeval *, void * data) {
    auto * t = static_cast<Timer *>(data);
    t->fired = true;
    pa_threaded_mainloop_signal(t->loop, 0);
}

// PulseAudio leaves absent strings null, and a std::string must not be built from a null pointer.
std::string text_or(const char * s, const std::string & fallback) {
    return s != nullptr ? s : fallback;
}

// Either property is enough, and the card name decides when neither says so. Comparing only five
// characters lets "bluez5" match as well as "bluez".
bool is_bluetooth(const pa_proplist * props, const std::string & name) {
    if (props != nullptr) {
        const char * bus = pa_proplist_gets(props, PA_PROP_DEVICE_BUS);
        const char * api = pa_proplist_gets(props, PA_PROP_DEVICE_API);
        if ((bus != nullptr && std::strcmp(bus, "bluetooth") == 0) ||
            (api != nullptr && std::strncmp(api, "bluez", 5) == 0))
            return true;
    }
    return name.starts_with("bluez_card.");
}

// Copies what is needed, because PulseAudio's record and its strings are valid only during the
// callback.
SourceFacts facts_of(const pa_source_info * i) {
    SourceFacts f;
    f.index = i->index;
    f.name = text_or(i->name, "");
    f.description = text_or(i->description, f.name);
    f.spec = i->sample_spec;
    f.map = i->channel_map;
    f.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    f.card = i->card;
    return f;
}

// Passed to the callbacks as their void pointer. It has to outlive the operation, which await
// ensures by finishing or cancelling it before returning.
template <typename T> struct Query {
    PulseConnection * connection;
    bool done = false;
    T value{};
};

} // namespace

// The loop thread already holds the lock inside callbacks and may not take it through this call,
// so there the guard does nothing. locked_ remembers this for the destructor.
PulseLock::PulseLock(pa_threaded_mainloop * loop)
    : loop_(loop), locked_(!pa_threaded_mainloop_in_thread(loop)) {
    if (locked_)
        pa_threaded_mainloop_lock(loop_);
}
PulseLock::~PulseLock() {
    if (locked_)
        pa_threaded_mainloop_unlock(loop_);
}

std::expected<std::shared_ptr<PulseConnection>, PlatformError> PulseConnection::connect() {
    // Owned from the first step, so every early return lets the destructor free what exists so
    // far; started_ tells it whether the loop thread is running.
    std::shared_ptr<PulseConnection> c(new PulseConnection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr)
        return std::unexpected(
            PlatformError{StreamErrorCategory::ResourceExhausted, "cannot create the PulseAudio main loop"});
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "tarvo-recorder");
    if (c->context_ == nullptr)
        return std::unexpected(
            PlatformError{StreamErrorCategory::ResourceExhausted, "cannot create a PulseAudio context"});
    // Set before connecting, so that no state change goes by without waking the waiter.
    pa_context_set_state_callback(c->context_, signal_loop, c->loop_);
    // With autospawn off, a server that is not running is reported as an error instead of being
    // launched.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(
            c->error(StreamErrorCategory::HostUnavailable, "cannot connect to the PulseAudio server"));
    if (pa_threaded_mainloop_start(c->loop_) < 0)
        return std::unexpected(
            PlatformError{StreamErrorCategory::ResourceExhausted, "cannot start the PulseAudio main loop"});
    c->started_ = true;
    // Declared after c and therefore released before it. On a failed return the destructor of c
    // stops the loop, which must not happen while this thread holds the lock.
    PulseLock lock(c->loop_);
    // The wait also ends when the context fails or terminates, so a true result does not yet mean
    // connected; the state is checked again below.
    const bool ready = c->wait_until([&] {
        const pa_context_state_t s = pa_context_get_state(c->context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(c->context_) != PA_CONTEXT_READY)
        return std::unexpected(
            c->error(StreamErrorCategory::HostUnavailable, "cannot connect to the PulseAudio server"));
    return c;
}

PulseConnection::~PulseConnection() {
    if (loop_ != nullptr && started_ && pa_threaded_mainloop_in_thread(loop_))
        return; // never from the loop's own thread: the loop cannot stop itself; the process keeps it
    if (context_ != nullptr) {
        if (started_)
            pa_threaded_mainloop_lock(loop_);
        // Callbacks are removed first, because disconnecting changes the state and would otherwise
        // call signal_loop during the teardown.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        if (started_)
            pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_ != nullptr) {
        // Comes after the unlock: stopping waits for the loop thread to end, and that thread needs
        // the lock to get there.
        if (started_)
            pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

bool PulseConnection::alive() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseConnection::last_error() const {
    return pa_strerror(pa_context_errno(context_));
}

// The error number belongs to the context, not to one call, so it has to be read before another
// operation replaces it.
PlatformError PulseConnection::error(StreamErrorCategory category, const std::string & what) const {
    return PlatformError{category, what + ": " + last_error()};
}

// The caller must hold the loop lock; the wait gives it up while sleeping and takes it back before
// returning. Signals are shared by all waiters, so a wake-up proves nothing and the condition is
// tested each time.
bool PulseConnection::wait_with_timer(bool (*ready)(void *), void * arg, Duration timeout) {
    if (ready(arg))
        return true;
    Timer timer{loop_};
    const auto usec =
        static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    // The timer takes an absolute time: a timeout of 2 s becomes the current clock plus 2,000,000
    // microseconds.
    pa_time_event * event = pa_context_rttime_new(context_, pa_rtclock_now() + usec, timer_fired, &timer);
    while (!ready(arg) && !timer.fired && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        pa_threaded_mainloop_wait(loop_);
    // Freed before timer goes out of scope, since a late firing would write into a dead stack
    // frame.
    if (event != nullptr)
        pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // Asked once more, so a condition met just as the timer fired still counts as success.
    return ready(arg);
}

// done is a reference because the callback changes it during the wait; a copy would stay false. A
// null operation means the request was never started, so no callback would come.
bool PulseConnection::await(pa_operation * op, const bool & done, Duration timeout) {
    if (op == nullptr)
        return false;
    const bool ok = wait_until([&] { return done; }, timeout);
    // After a timeout the caller's record is about to vanish, and cancelling keeps the callback
    // from writing to it.
    if (!ok)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

std::expected<std::vector<SourceFacts>, PlatformError> PulseConnection::sources() {
    PulseLock lock(loop_);
    Query<std::vector<SourceFacts>> q{this};
    auto * op = pa_context_get_source_info_list(
        context_,
        [](pa_context *, const pa_source_info * i, int eol, void * data) {
            auto * q = static_cast<Query<std::vector<SourceFacts>> *>(data);
            // The callback runs once per source and then a last time with a non-zero eol, when i
            // points to no source and must not be read.
            if (eol != 0) {
                q->done = true;
                pa_threaded_mainloop_signal(q->connection->loop(), 0);
                return;
            }
            q->value.push_back(facts_of(i));
        },
        &q);
    if (!await(op, q.done))
        return std::unexpected(
            error(StreamErrorCategory::HostUnavailable, "cannot list the PulseAudio sources"));
    return std::move(q.value);
}

namespace {

// Serves the lookups by name and by index; value stays empty if no source was delivered.
void one_source(pa_context *, const pa_source_info * i, int eol, void * data) {
    auto * q = static_cast<Query<std::optional<SourceFacts>> *>(data);
    if (eol != 0) {
        q->done = true;
        pa_threaded_mainloop_signal(q->connection->loop(), 0);
        return;
    }
    q->value = facts_of(i);
}

} // namespace

std::expected<std::optional<SourceFacts>, PlatformError> PulseConnection::source(const std::string & name) {
    PulseLock lock(loop_);
    Query<std::optional<SourceFacts>> q{this};
    auto * op = pa_context_get_source_info_by_name(context_, name.c_str(), one_source, &q);
    if (!await(op, q.done))
        return std::unexpected(
            error(StreamErrorCategory::HostUnavailable, "cannot read the PulseAudio source"));
    return std::move(q.value); // a missing source ends the query with eol < 0 and no value
}

std::expected<std::optional<SourceFacts>, PlatformError> PulseConnection::source(std::uint32_t index) {
    PulseLock lock(loop_);
    Query<std::optional<SourceFacts>> q{this};
    auto * op = pa_context_get_source_info_by_index(context_, index, one_source, &q);
    if (!await(op, q.done))
        return std::unexpected(
            error(StreamErrorCategory::HostUnavailable, "cannot read the PulseAudio source"));
    return std::move(q.value);
}

std::expected<std::string, PlatformError> PulseConnection::default_source() {
    PulseLock lock(loop_);
    Query<std::string> q{this};
    auto * op = pa_context_get_server_info(
        context_,
        [](pa_context *, const pa_server_info * i, void * data) {
            auto * q = static_cast<Query<std::string> *>(data);
            // This query has a single answer and no end marker. Without a default source the
            // result is an empty string, which the back end treats as no default.
            if (i != nullptr && i->default_source_name != nullptr)
                q->value = i->default_source_name;
            q->done = true;
            pa_threaded_mainloop_signal(q->connection->loop(), 0);
        },
        &q);
    if (!await(op, q.done))
        return std::unexpected(
            error(StreamErrorCategory::HostUnavailable, "cannot read the PulseAudio server"));
    return std::move(q.value);
}

std::expected<std::optional<CardInfo>, PlatformError> PulseConnection::card(std::uint32_t index) {
    PulseLock lock(loop_);
    Query<std::optional<CardInfo>> q{this};
    auto * op = pa_context_get_card_info_by_index(
        context_, index,
        [](pa_context *, const pa_card_info * i, int eol, void * data) {
            auto * q = static_cast<Query<std::optional<CardInfo>> *>(data);
            if (eol != 0) {
                q->done = true;
                pa_threaded_mainloop_signal(q->connection->loop(), 0);
                return;
            }
            CardInfo c;
            c.name = text_or(i->name, "");
            c.bluetooth = is_bluetooth(i->proplist, c.name);
            // Non-zero means only that the server does not rule the profile out; switching to it
            // can still fail.
            for (std::uint32_t p = 0; p < i->n_profiles; ++p)
                c.profiles.emplace_back(text_or(i->profiles2[p]->name, ""), i->profiles2[p]->available != 0);
            if (i->active_profile2 != nullptr)
                c.active_profile = text_or(i->active_profile2->name, "");
            q->value = std::move(c);
        },
        &q);
    if (!await(op, q.done))
        return std::unexpected(
            error(StreamErrorCategory::HostUnavailable, "cannot read the PulseAudio card"));
    return std::move(q.value);
}

std::expected<void, PlatformError> PulseConnection::set_card_profile(const std::string & card,
                                                                     const std::string & profile) {
    PulseLock lock(loop_);
    struct Answer {
        PulseConnection * connection;
        bool done = false;
        bool ok = false;
    } a{this};
    auto * op = pa_context_set_card_profile_by_name(
        context_, card.c_str(), profile.c_str(),
        [](pa_context *, int success, void * data) {
            auto * a = static_cast<Answer *>(data);
            a->ok = success != 0;
            a->done = true;
            pa_threaded_mainloop_signal(a->connection->loop(), 0);
        },
        &a);
    // done says that the server answered, ok that it agreed. A timeout and a refusal both end in
    // the same error.
    if (!await(op, a.done) || !a.ok)
        return std::unexpected(error(StreamErrorCategory::BackendSpecific, "cannot set the card profile"));
    return {};
}

} // namespace recorder
