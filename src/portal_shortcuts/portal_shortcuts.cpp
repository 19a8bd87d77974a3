/*
 * Opens one GlobalShortcuts portal session per PortalShortcutSession and turns its signals into
 * calls of the given callback. start() fills a State and spawns a thread that connects, creates
 * the session, subscribes and binds in State::open(), then runs a GLib main loop for the signals.
 * The caller blocks on a promise until open() has a result, so it gets either a bound session or
 * an error text. The thread writes State while opening; the accessors read it afterwards. The
 * destructor asks the loop to quit and joins the thread, which closes the portal session on its
 * way out.
 */
#include "portal_shortcuts/portal_shortcuts.h"

#include "desktop_portal/request.h"

#include <gio/gio.h>

#include <fmt/format.h>

#include <cctype>
#include <future>
#include <thread>

namespace sonvera::portal_shortcuts {
namespace {

namespace portal = desktop_portal;
using portal::VariantPtr;
constexpr const char * shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";

// The refused case breaks out to the last return, where the detail becomes the text in
// parentheses. For timed_out the detail is put before the unit, so it has to be a number of
// seconds.
std::string failure_message(const portal::RequestFailure & failure) {
    switch (failure.kind) {
    case portal::RequestFailure::Kind::unavailable:
        return fmt::format("The desktop portal offers no global shortcuts: {}", failure.detail);
    case portal::RequestFailure::Kind::timed_out:
        return fmt::format("The desktop portal did not answer within {} s", failure.detail);
    case portal::RequestFailure::Kind::refused:
        break;
    }
    return fmt::format("The desktop portal refused the shortcuts ({})", failure.detail);
}

} // namespace

struct PortalShortcutSession::State {
    std::vector<PortalShortcut> shortcuts;
    ShortcutEvent on_event;
    std::chrono::milliseconds limit;
    GMainContext * context = nullptr;
    GMainLoop * loop = nullptr;
    portal::ConnectionPtr bus;
    std::string session_handle;
    // Zero means not subscribed, as GDBus gives out ids above zero; close() relies on it when
    // open() stopped early.
    guint activated = 0;
    guint deactivated = 0;
    // bound and listed are written only in open(), before the promise is fulfilled, so the creator
    // may read them without a lock once start() has returned.
    std::vector<std::pair<std::string, std::string>> bound;
    bool listed = false;
    std::thread thread;

    ~State() {
        if (loop)
            g_main_loop_unref(loop);
        if (context)
            g_main_context_unref(context);
    }

    std::expected<VariantPtr, std::string> request(const char * method, GVariant * parameters,
                                                   const std::string & handle_token) {
        auto answered =
            portal::request(bus.get(), context, shortcuts_interface, method, parameters, handle_token, limit);
        if (!answered)
            return std::unexpected(failure_message(answered.error()));
        return std::move(*answered);
    }

    std::expected<void, std::string> open() {
        auto opened = portal::open_session_bus();
        if (!opened)
            return std::unexpected(
                fmt::format("The desktop portal offers no global shortcuts: {}", opened.error()));
        bus = std::move(*opened);

        auto created = portal::create_session(bus.get(), context, shortcuts_interface, limit);
        if (!created)
            return std::unexpected(failure_message(created.error()));
        // Kept in State before the later steps, so that close() ends the portal session also when
        // one of them fails.
        session_handle = std::move(*created);
        if (session_handle.empty())
            return std::unexpected(std::string("The desktop portal gave no shortcut session"));

        // Presses come only from the portal's own connection, never from another client of the bus.
        const auto owner = portal::portal_owner(bus.get());
        if (!owner)
            return std::unexpected(
                fmt::format("The desktop portal offers no global shortcuts: {}", owner.error()));
        // GDBus delivers a subscription's signals in the context that was the thread default when
        // it was made, which is why start() pushes its own context before open(). Subscribing
        // before BindShortcuts gives a press right after the binding a handler.
        activated = g_dbus_connection_signal_subscribe(bus.get(), owner->c_str(), shortcuts_interface,
                                                       "Activated", portal::portal_path, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        deactivated = g_dbus_connection_signal_subscribe(bus.get(), owner->c_str(), shortcuts_interface,
                                                         "Deactivated", portal::portal_path, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);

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
        // The token goes into the options and to request() alike; the portal builds the path of
        // the request object, where the answer arrives, from it.
        const auto bind_token = portal::handle_token();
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
        // Null when the answer has no list of this type: opening still succeeds, with listed
        // false. A list with no entries gives listed true and an empty bound, so the two cases can
        // be told apart.
        VariantPtr given(
            g_variant_lookup_value(bound_reply->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
        if (given) {
            listed = true;
            GVariantIter iter;
            g_variant_iter_init(&iter, given.get());
            const gchar * id = nullptr;
            GVariant * properties = nullptr;
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
                VariantPtr owned(properties);
                bound.emplace_back(id, portal::string_result(properties, "trigger_description"));
            }
        }
        return {};
    }

    static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                          const gchar * signal, GVariant * parameters, gpointer data) {
        auto * state = static_cast<State *>(data);
        // g_variant_get needs a matching type, so a signal of another shape is dropped first. The
        // & strings point into parameters and last only for this call.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})")))
            return;
        const gchar * session = nullptr;
        const gchar * id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        if (state->session_handle != session || !state->on_event)
            return;
        state->on_event(id, std::string_view(signal) == "Activated");
    }

    // Copes with any point open() reached, since each step is undone only if it was done. Runs on
    // the session's thread once open() has failed or the loop has ended; the bus goes last because
    // the other steps need it.
    void close() {
        if (!bus)
            return;
        if (activated)
            g_dbus_connection_signal_unsubscribe(bus.get(), activated);
        if (deactivated)
            g_dbus_connection_signal_unsubscribe(bus.get(), deactivated);
        if (!session_handle.empty())
            portal::close_session(bus.get(), session_handle);
        bus.reset();
    }
};

// Splits at each plus sign and keeps the order of the parts. "ctrl+shift+space" is cut at 4 and 10
// into "ctrl", "shift" and "space"; the first two become CTRL and SHIFT, the last matches no
// modifier and is kept. Matching ignores case, yet an unmatched part keeps its own, so "Escape"
// stays "Escape".
std::string portal_trigger(std::string_view combination) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto end = combination.find('+', start);
        std::string part(
            combination.substr(start, end == std::string_view::npos ? combination.npos : end - start));
        std::string lower;
        // tolower is undefined for negative values, which a plain char outside ASCII can be.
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
            // Releases start() from its wait. After a failed open() the loop is skipped and
            // close() follows at once; start() joins the thread, so a half-opened session is
            // closed before the error is returned.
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
    // The thread uses State to its end, so State is freed only after the join. The session must
    // therefore not be destroyed from its own callback: that runs on this thread, which cannot
    // join itself.
    if (state_->thread.joinable())
        state_->thread.join();
}

const std::vector<std::pair<std::string, std::string>> & PortalShortcutSession::bound() const {
    return state_->bound;
}

bool PortalShortcutSession::listed() const {
    return state_->listed;
}

} // namespace sonvera::portal_shortcuts
