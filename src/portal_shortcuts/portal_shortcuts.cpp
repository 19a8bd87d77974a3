#include "portal_shortcuts/portal_shortcuts.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <future>
#include <thread>

namespace sonvera::portal_shortcuts {
namespace {

constexpr const char * portal_name = "org.freedesktop.portal.Desktop";
constexpr const char * portal_path = "/org/freedesktop/portal/desktop";
constexpr const char * shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";

struct VariantUnref {
    void operator()(GVariant * value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError * error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string token() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("sonvera_{}_{}", ::getpid(), counter.fetch_add(1));
}

// The portal answers a request on a path made from our unique bus name and the token we chose.
std::string request_path(GDBusConnection * bus, const std::string & handle_token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':')
        sender.erase(0, 1);
    for (auto & c : sender)
        if (c == '.')
            c = '_';
    return fmt::format("{}/request/{}/{}", portal_path, sender, handle_token);
}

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

struct Response {
    bool arrived = false;
    guint32 code = 2;
    VariantPtr results;
};

void on_response(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                 GVariant * parameters, gpointer data) {
    auto * response = static_cast<Response *>(data);
    GVariant * results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response->code, &results);
    response->results.reset(results);
    response->arrived = true;
}

gboolean on_timeout(gpointer data) {
    *static_cast<bool *>(data) = true;
    return G_SOURCE_REMOVE;
}

std::string string_result(GVariant * results, const char * key) {
    VariantPtr value(g_variant_lookup_value(results, key, nullptr));
    if (value && (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)))
        return g_variant_get_string(value.get(), nullptr);
    return {};
}

} // namespace

struct PortalShortcutSession::State {
    std::vector<PortalShortcut> shortcuts;
    ShortcutEvent on_event;
    std::chrono::milliseconds limit;
    GMainContext * context = nullptr;
    GMainLoop * loop = nullptr;
    GDBusConnection * bus = nullptr;
    std::string session_handle;
    guint activated = 0;
    guint deactivated = 0;
    std::vector<std::pair<std::string, std::string>> bound;
    std::thread thread;

    ~State() {
        if (loop)
            g_main_loop_unref(loop);
        if (context)
            g_main_context_unref(context);
    }

    // Calls `method` with `parameters` (whose options carry `handle_token`) and waits for its Response.
    std::expected<VariantPtr, std::string> request(const char * method, GVariant * parameters,
                                                   const std::string & handle_token) {
        Response response;
        const auto path = request_path(bus, handle_token);
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
        GError * raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            bus, portal_name, portal_path, shortcuts_interface, method, parameters, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, int(limit.count()), nullptr, &raw));
        ErrorPtr error(raw);
        if (!reply) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            return std::unexpected(fmt::format("The desktop portal offers no global shortcuts: {}",
                                               error ? error->message : "no answer"));
        }
        bool timed_out = false;
        GSource * timer = g_timeout_source_new(guint(limit.count()));
        g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
        g_source_attach(timer, context);
        while (!response.arrived && !timed_out)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (!response.arrived)
            return std::unexpected(
                fmt::format("The desktop portal did not answer within {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        if (response.code != 0)
            return std::unexpected(
                fmt::format("The desktop portal refused the shortcuts ({})", response_reason(response.code)));
        return std::move(response.results);
    }

    std::expected<void, std::string> open() {
        GError * raw = nullptr;
        gchar * address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        ErrorPtr error(raw);
        if (!address)
            return std::unexpected(fmt::format("The desktop portal offers no global shortcuts: {}",
                                               error ? error->message : "no session bus"));
        raw = nullptr;
        // A connection of our own: its signals come to this thread, and closing it ends nothing else.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        g_free(address);
        error.reset(raw);
        if (!bus)
            return std::unexpected(fmt::format("The desktop portal offers no global shortcuts: {}",
                                               error ? error->message : "no session bus"));
        g_dbus_connection_set_exit_on_close(bus, FALSE);

        const auto create_token = token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(create_token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(token().c_str()));
        auto created = request("CreateSession", g_variant_new("(a{sv})", &options), create_token);
        if (!created)
            return std::unexpected(created.error());
        session_handle = string_result(created->get(), "session_handle");
        if (session_handle.empty() || !g_variant_is_object_path(session_handle.c_str()))
            return std::unexpected(std::string("The desktop portal gave no shortcut session"));

        activated =
            g_dbus_connection_signal_subscribe(bus, nullptr, shortcuts_interface, "Activated", portal_path,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        deactivated =
            g_dbus_connection_signal_subscribe(bus, nullptr, shortcuts_interface, "Deactivated", portal_path,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);

        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto & shortcut : shortcuts) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&properties, "{sv}", "description",
                                  g_variant_new_string(shortcut.description.c_str()));
            if (!shortcut.trigger.empty())
                g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                      g_variant_new_string(portal_trigger(shortcut.trigger).c_str()));
            g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &properties);
        }
        const auto bind_token = token();
        GVariantBuilder bind_options;
        g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&bind_options, "{sv}", "handle_token",
                              g_variant_new_string(bind_token.c_str()));
        auto bound_reply =
            request("BindShortcuts",
                    g_variant_new("(oa(sa{sv})sa{sv})", session_handle.c_str(), &list, "", &bind_options),
                    bind_token);
        if (!bound_reply)
            return std::unexpected(bound_reply.error());
        VariantPtr given(
            g_variant_lookup_value(bound_reply->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
        if (given) {
            GVariantIter iter;
            g_variant_iter_init(&iter, given.get());
            const gchar * id = nullptr;
            GVariant * properties = nullptr;
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
                VariantPtr owned(properties);
                bound.emplace_back(id, string_result(properties, "trigger_description"));
            }
        }
        return {};
    }

    static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                          const gchar * signal, GVariant * parameters, gpointer data) {
        auto * state = static_cast<State *>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})")))
            return;
        const gchar * session = nullptr;
        const gchar * id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        if (state->session_handle != session || !state->on_event)
            return;
        state->on_event(id, std::string_view(signal) == "Activated");
    }

    void close() {
        if (!bus)
            return;
        if (activated)
            g_dbus_connection_signal_unsubscribe(bus, activated);
        if (deactivated)
            g_dbus_connection_signal_unsubscribe(bus, deactivated);
        if (!session_handle.empty()) {
            VariantPtr closed(g_dbus_connection_call_sync(
                bus, portal_name, session_handle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        bus = nullptr;
    }
};

std::string portal_trigger(std::string_view combination) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto end = combination.find('+', start);
        std::string part(
            combination.substr(start, end == std::string_view::npos ? combination.npos : end - start));
        std::string lower;
        for (char c : part)
            lower += char(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "ctrl" || lower == "control")
            part = "CTRL";
        else if (lower == "shift")
            part = "SHIFT";
        else if (lower == "alt" || lower == "option")
            part = "ALT";
        else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command" ||
                 lower == "logo" || lower == "win" || lower == "windows")
            part = "LOGO";
        if (!out.empty())
            out += '+';
        out += part;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::expected<std::unique_ptr<PortalShortcutSession>, std::string>
PortalShortcutSession::start(std::vector<PortalShortcut> shortcuts, ShortcutEvent on_event,
                             std::chrono::milliseconds limit) {
    auto state = std::make_unique<State>();
    state->shortcuts = std::move(shortcuts);
    state->on_event = std::move(on_event);
    state->limit = limit;
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    std::promise<std::expected<void, std::string>> opened;
    auto outcome = opened.get_future();
    State * raw = state.get();
    try {
        state->thread = std::thread([raw, opened = std::move(opened)]() mutable {
            g_main_context_push_thread_default(raw->context);
            auto result = raw->open();
            const bool ok = result.has_value();
            opened.set_value(std::move(result));
            if (ok)
                g_main_loop_run(raw->loop);
            raw->close();
            g_main_context_pop_thread_default(raw->context);
        });
    } catch (const std::system_error & failure) {
        return std::unexpected(std::string("failed to spawn thread: ") + failure.what());
    }
    auto result = outcome.get();
    if (!result) {
        state->thread.join();
        return std::unexpected(result.error());
    }
    return std::unique_ptr<PortalShortcutSession>(new PortalShortcutSession(std::move(state)));
}

PortalShortcutSession::PortalShortcutSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

PortalShortcutSession::~PortalShortcutSession() {
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    if (state_->thread.joinable())
        state_->thread.join();
}

const std::vector<std::pair<std::string, std::string>> & PortalShortcutSession::bound() const {
    return state_->bound;
}

} // namespace sonvera::portal_shortcuts
