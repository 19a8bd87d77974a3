#pragma once
// A desktop portal request: the method answers a Request object path at once, and the real answer
// comes later as that object's Response signal (the desktop may first ask the user).

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace sonvera::desktop_portal {

inline constexpr const char * portal_name = "org.freedesktop.portal.Desktop";
inline constexpr const char * portal_path = "/org/freedesktop/portal/desktop";

struct VariantUnref {
    void operator()(GVariant * value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError * error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Closes and drops the connection.
struct ConnectionClose {
    void operator()(GDBusConnection * bus) const;
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;

// A session bus connection of our own: its signals come to the context that subscribed, and closing
// it ends nothing else. It is registered with the portal as the desktop entry's application before it is
// answered. The error is the bus's own message.
std::expected<ConnectionPtr, std::string> open_session_bus();

// The unique bus name that owns the portal's name now, or the bus's error. Signals are taken from this
// sender only: any other client of the session bus can send a signal on any path.
std::expected<std::string, std::string> portal_owner(GDBusConnection * bus);

// A handle token unique in this process ("sonvera_<pid>_<n>").
std::string handle_token();

struct RequestFailure {
    enum class Kind { unavailable, refused, timed_out } kind;
    // The bus error (unavailable), the reason ("cancelled by the user"), or the seconds waited.
    std::string detail;
};

// Calls `method` of `interface` on the portal with `parameters` (a floating value whose options carry
// `token` as handle_token) and waits for the Response, iterating `context`, which must be the calling
// thread's default context. Answers the Response's results when its code is 0.
std::expected<VariantPtr, RequestFailure> request(GDBusConnection * bus, GMainContext * context,
                                                  const char * interface, const char * method,
                                                  GVariant * parameters, const std::string & token,
                                                  std::chrono::milliseconds limit);

// A string or object path entry of a results dictionary; empty when absent.
std::string string_result(GVariant * results, const char * key);

// Calls CreateSession of `interface` with fresh handle tokens and answers the new session's object path,
// or an empty text when the portal answered without a valid one.
std::expected<std::string, RequestFailure> create_session(GDBusConnection * bus, GMainContext * context,
                                                          const char * interface,
                                                          std::chrono::milliseconds limit);

// Calls Close on a portal session object; a session already gone is no error.
void close_session(GDBusConnection * bus, const std::string & session_handle);

} // namespace sonvera::desktop_portal
