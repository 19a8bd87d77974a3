/*
 * Turns the desktop portal's two-step protocol, a call now and a signal later, into one blocking
 * call. A connection comes first, private to its owner and introduced to the portal; each request
 * then finds the portal's current bus name, subscribes to the answer, makes the call and runs the
 * caller's main context until the signal handler or a timer sets a flag. Sessions are opened
 * through the same path and closed by a plain call. GLib values and errors go into the header's
 * owning pointers soon after each call returns, so early returns release them.
 */
#include "desktop_portal/request.h"

#include "data_location/data_location.h"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

namespace sonvera::desktop_portal {
namespace {

// The portal answers on a path made from our unique bus name and the token we chose.
std::string request_path(GDBusConnection * bus, const std::string & token) {
    // The connection must be one to a message bus, since only those have a unique name to copy
    // here. With the name ":1.42" and the token "sonvera_7_0" the path ends in
    // "/request/1_42/sonvera_7_0": the colon is dropped and dots become underscores, because an
    // object path allows neither.
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':')
        sender.erase(0, 1);
    for (auto & c : sender)
        if (c == '.')
            c = '_';
    return fmt::format("{}/request/{}/{}", portal_path, sender, token);
}

// Called for nonzero codes only; a code without a wording of its own keeps its number, so 3 gives
// "response 3".
std::string response_reason(guint32 code) {
    switch (code) {
    case 1:
        return "cancelled by the user";
    case 2:
        return "ended by the desktop";
    default:
        return fmt::format("response {}", code);
    }
}

// Filled by on_response while request() waits; the code means something only once arrived is true.
struct Response {
    bool arrived = false;
    guint32 code = 2;
    VariantPtr results;
};

void on_response(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                 GVariant * parameters, gpointer data) {
    auto * response = static_cast<Response *>(data);
    // g_variant_get needs a value of exactly the type its format names, so a signal of another
    // shape is dropped and the wait goes on until the timer ends it.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
        return;
    GVariant * results = nullptr;
    // The "@" hands out a reference of our own to the dictionary, which therefore outlives the
    // signal's parameters; the smart pointer takes that reference over.
    g_variant_get(parameters, "(u@a{sv})", &response->code, &results);
    response->results.reset(results);
    response->arrived = true;
}

gboolean on_timeout(gpointer data) {
    *static_cast<bool *>(data) = true;
    // Fires once. request() holds its own reference to the source, so destroying it there
    // afterwards is still valid.
    return G_SOURCE_REMOVE;
}

// Names the connection's host application to the portal by its desktop entry's id, which must come before
// the connection's first request. Portals without the Registry (before xdg-desktop-portal 1.19) answer an
// error, as do sandboxed callers, whose id the portal knows already; either way the requests go on.
void register_host_app(GDBusConnection * bus) {
    const std::string app_id(data_location::app_identifier);
    GError * raw = nullptr;
    // The null stands for the a{sv} builder and makes an empty dictionary. The call can hold up
    // open_session_bus for up to 5 seconds.
    VariantPtr reply(g_dbus_connection_call_sync(bus, portal_name, portal_path,
                                                 "org.freedesktop.host.portal.Registry", "Register",
                                                 g_variant_new("(sa{sv})", app_id.c_str(), nullptr), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    // Takes the error only to free it; the outcome changes nothing for the caller.
    ErrorPtr error(raw);
}

} // namespace

void ConnectionClose::operator()(GDBusConnection * bus) const {
    // Closing comes before the unref because it needs a live object; dropping a reference alone
    // would not end the connection if something else still held one.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

std::expected<ConnectionPtr, std::string> open_session_bus() {
    GError * raw = nullptr;
    gchar * address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!address)
        return std::unexpected(std::string(error ? error->message : "no session bus"));
    // GLib wants the error location to be null before each call that may fill it.
    raw = nullptr;
    GDBusConnection * bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    // Freed before the result is checked, so that success and failure both release it.
    g_free(address);
    error.reset(raw);
    if (!bus)
        return std::unexpected(std::string(error ? error->message : "no session bus"));
    // With exit-on-close set, losing the bus would end the whole process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    register_host_app(bus);
    return ConnectionPtr(bus);
}

namespace {

// Takes over a floating `parameters`. `error` is replaced by each call, so a success clears the
// message of an earlier failure and a failure leaves the newest one.
VariantPtr call_bus(GDBusConnection * bus, const char * method, GVariant * parameters,
                    const GVariantType * reply, ErrorPtr & error) {
    GError * raw = nullptr;
    VariantPtr answer(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, reply,
                                                  G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &raw));
    error.reset(raw);
    return answer;
}

} // namespace

// Asks for the owner, and only if there is none starts the service and asks again. When the start
// itself fails, its message is the one returned, having replaced that of the first question.
std::expected<std::string, std::string> portal_owner(GDBusConnection * bus) {
    ErrorPtr error;
    VariantPtr owner =
        call_bus(bus, "GetNameOwner", g_variant_new("(s)", portal_name), G_VARIANT_TYPE("(s)"), error);
    if (!owner) {
        // The portal is often started by the bus on its first call: start it now, as that call would.
        VariantPtr started = call_bus(bus, "StartServiceByName", g_variant_new("(su)", portal_name, 0u),
                                      G_VARIANT_TYPE("(u)"), error);
        if (started)
            owner = call_bus(bus, "GetNameOwner", g_variant_new("(s)", portal_name), G_VARIANT_TYPE("(s)"),
                             error);
    }
    if (!owner)
        return std::unexpected(std::string(error ? error->message : "the portal has no owner"));
    const gchar * name = nullptr;
    // "&s" borrows the text from the reply, so it must be copied before `owner` is released.
    g_variant_get(owner.get(), "(&s)", &name);
    return std::string(name);
}

std::string handle_token() {
    // Atomic, so that threads drawing tokens at the same moment still get different numbers.
    static std::atomic<unsigned> counter{0};
    return fmt::format("sonvera_{}_{}", ::getpid(), counter.fetch_add(1));
}

std::expected<VariantPtr, RequestFailure> request(GDBusConnection * bus, GMainContext * context,
                                                  const char * interface, const char * method,
                                                  GVariant * parameters, const std::string & token,
                                                  std::chrono::milliseconds limit) {
    // The signal handler and the timer write into locals of this function through raw pointers, so
    // every return after the subscription must first unsubscribe, and the timer must be destroyed
    // before its flag goes out of scope.
    Response response;
    const auto path = request_path(bus, token);
    const auto owner = portal_owner(bus);
    if (!owner) {
        // No call has taken the floating parameters yet: sinking and then unreferencing them frees
        // them here.
        g_variant_unref(g_variant_ref_sink(parameters));
        return std::unexpected(RequestFailure{RequestFailure::Kind::unavailable, owner.error()});
    }
    // Subscribed before the call, so that an answer sent at once is not missed; a Response from any
    // sender but the portal's own connection is not its answer.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, owner->c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
    GError * raw = nullptr;
    // The call consumes the floating parameters. Its limit is separate from the timer below, which
    // starts after the reply, so a limit of 30 seconds can keep the caller for nearly 60.
    VariantPtr reply(g_dbus_connection_call_sync(bus, portal_name, portal_path, interface, method, parameters,
                                                 G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                 int(limit.count()), nullptr, &raw));
    ErrorPtr error(raw);
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        return std::unexpected(
            RequestFailure{RequestFailure::Kind::unavailable, error ? error->message : "no answer"});
    }
    bool timed_out = false;
    GSource * timer = g_timeout_source_new(guint(limit.count()));
    g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
    g_source_attach(timer, context);
    // Each iteration sleeps until a source of the context is ready, and the timer guarantees a
    // wake-up. Other sources attached to the context run here too.
    while (!response.arrived && !timed_out)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    // Tests the answer and not the timer, so a Response handled in the same iteration as the
    // timeout still counts. The seconds are cut, not rounded: 1500 ms is reported as "1".
    if (!response.arrived)
        return std::unexpected(RequestFailure{
            RequestFailure::Kind::timed_out,
            fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
    if (response.code != 0)
        return std::unexpected(RequestFailure{RequestFailure::Kind::refused, response_reason(response.code)});
    // The move is needed because a member of a local is not moved by itself on return, and the
    // pointer cannot be copied.
    return std::move(response.results);
}

std::string string_result(GVariant * results, const char * key) {
    // Looked up without a type so that both accepted types can be tested; an entry of another type
    // reads as absent. The text is copied into the result before `value` is released.
    VariantPtr value(g_variant_lookup_value(results, key, nullptr));
    if (value && (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)))
        return g_variant_get_string(value.get(), nullptr);
    return {};
}

std::expected<std::string, RequestFailure> create_session(GDBusConnection * bus, GMainContext * context,
                                                          const char * interface,
                                                          std::chrono::milliseconds limit) {
    const auto token = handle_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // A second token, since this one names the session and the first names the request. The first
    // must also go to request(), which derives the signal's path from it.
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(handle_token().c_str()));
    // Building the tuple ends the builder, so it needs no clearing.
    auto created =
        request(bus, context, interface, "CreateSession", g_variant_new("(a{sv})", &options), token, limit);
    if (!created)
        return std::unexpected(created.error());
    std::string session = string_result(created->get(), "session_handle");
    // A missing handle arrives as an empty text, which is no object path either; callers must
    // therefore test a successful result for emptiness.
    if (!g_variant_is_object_path(session.c_str()))
        session.clear();
    return session;
}

void close_session(GDBusConnection * bus, const std::string & session_handle) {
    // Needs a valid object path, so the empty text create_session may answer must not be passed.
    // No error is asked for, and the wait ends after a second.
    VariantPtr closed(g_dbus_connection_call_sync(bus, portal_name, session_handle.c_str(),
                                                  "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
}

} // namespace sonvera::desktop_portal
