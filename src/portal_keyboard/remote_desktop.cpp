/*
 * Acts as a keyboard over D-Bus through one portal session. `start` fills a `State` through
 * `open`, which has to finish the whole handshake before a key can be sent; if a step fails, the
 * half-built `State` is dropped and its destructor closes what was opened. After that, `type_text`
 * and `send_chord` turn their input into keysyms and pass them one by one to `State::key`, which
 * blocks until the portal replies or the limit runs out. The handshake and the keys share the bus
 * connection, session handle and time limit in `State`.
 */
#include "portal_keyboard/remote_desktop.h"

#include "desktop_portal/request.h"
#include "portal_keyboard/keysyms.h"

#include <fmt/format.h>

namespace sonvera::portal_keyboard {
namespace {

namespace portal = desktop_portal;
using portal::VariantPtr;
using typing_tools::Result;

constexpr const char * remote_desktop_interface = "org.freedesktop.portal.RemoteDesktop";
// A bit in a mask: it goes out as `types` and is tested in the `devices` that come back, so an
// answer of 3 passes (3 & 1 = 1) and an answer of 2 does not.
constexpr guint32 keyboard_device = 1;
// The desktop keeps the consent while the application runs.
constexpr guint32 persist_while_running = 1;

// In the timeout message the detail is followed by a literal "s", so it reads right only as a
// number of seconds: "120" becomes "within 120 s".
std::string failure_message(const portal::RequestFailure & failure) {
    switch (failure.kind) {
    case portal::RequestFailure::Kind::unavailable:
        return fmt::format("The desktop portal offers no remote desktop: {}", failure.detail);
    case portal::RequestFailure::Kind::timed_out:
        return fmt::format("The desktop portal did not answer within {} s", failure.detail);
    case portal::RequestFailure::Kind::refused:
        break;
    }
    return fmt::format("The desktop portal refused the keyboard ({})", failure.detail);
}

// The requests' Response signals come to this context while it is the thread's default.
struct ThreadDefault {
    GMainContext * context;
    // Push and pop must pair up on one thread. The destructor also pops on the early error returns
    // of `open`, and copying is deleted because a copy would pop a second time.
    explicit ThreadDefault(GMainContext * c) : context(c) { g_main_context_push_thread_default(context); }
    ~ThreadDefault() { g_main_context_pop_thread_default(context); }
    ThreadDefault(const ThreadDefault &) = delete;
    ThreadDefault & operator=(const ThreadDefault &) = delete;
};

} // namespace

struct RemoteDesktopKeyboard::State {
    GMainContext * context = g_main_context_new();
    portal::ConnectionPtr bus;
    std::string session_handle;
    std::string restore_token;
    std::chrono::milliseconds limit{0};

    // Closing needs both the bus and a handle; the handle is still empty when `create_session` has
    // failed, and then there is no session to close.
    ~State() {
        if (bus && !session_handle.empty())
            portal::close_session(bus.get(), session_handle);
        // Dropped by hand: members are destroyed only after this body, and by then the reference
        // to the context has been given up.
        bus.reset();
        g_main_context_unref(context);
    }

    // `token` must be the `handle_token` already placed in `parameters`, because the portal names
    // the request object after it and the answer arrives on that object.
    std::expected<VariantPtr, std::string> request(const char * method, GVariant * parameters,
                                                   const std::string & token) {
        auto answered =
            portal::request(bus.get(), context, remote_desktop_interface, method, parameters, token, limit);
        if (!answered)
            return std::unexpected(failure_message(answered.error()));
        return std::move(*answered);
    }

    std::expected<void, std::string> open(const std::string & earlier_token) {
        auto opened = portal::open_session_bus();
        if (!opened)
            return std::unexpected(
                fmt::format("The desktop portal offers no remote desktop: {}", opened.error()));
        bus = std::move(*opened);
        // Stays in force until `open` returns, so it covers session creation as well as both
        // requests below.
        ThreadDefault on_this_thread(context);

        auto created = portal::create_session(bus.get(), context, remote_desktop_interface, limit);
        if (!created)
            return std::unexpected(failure_message(created.error()));
        session_handle = std::move(*created);
        if (session_handle.empty())
            return std::unexpected(std::string("The desktop portal gave no remote desktop session"));

        const auto select_token = portal::handle_token();
        GVariantBuilder select;
        g_variant_builder_init(&select, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&select, "{sv}", "handle_token", g_variant_new_string(select_token.c_str()));
        g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(keyboard_device));
        g_variant_builder_add(&select, "{sv}", "persist_mode", g_variant_new_uint32(persist_while_running));
        if (!earlier_token.empty())
            g_variant_builder_add(&select, "{sv}", "restore_token",
                                  g_variant_new_string(earlier_token.c_str()));
        // `g_variant_new` consumes the builder, so `select` needs no clearing and cannot be used
        // again; `Start` builds its own options.
        auto selected = request("SelectDevices", g_variant_new("(oa{sv})", session_handle.c_str(), &select),
                                select_token);
        if (!selected)
            return std::unexpected(selected.error());

        const auto start_token = portal::handle_token();
        GVariantBuilder start_options;
        g_variant_builder_init(&start_options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&start_options, "{sv}", "handle_token",
                              g_variant_new_string(start_token.c_str()));
        auto started = request(
            "Start", g_variant_new("(osa{sv})", session_handle.c_str(), "", &start_options), start_token);
        if (!started)
            return std::unexpected(started.error());
        // An accepted `Start` can still come without a keyboard. The lookup fails when the entry
        // is absent or is not a `u`, and both cases count as no keyboard.
        guint32 devices = 0;
        if (!g_variant_lookup(started->get(), "devices", "u", &devices) || !(devices & keyboard_device))
            return std::unexpected(std::string("The desktop portal gave no keyboard"));
        restore_token = portal::string_result(started->get(), "restore_token");
        return {};
    }

    // Success means that the portal replied without a D-Bus error, not that a character appeared.
    // The keysym travels as a signed `i`; values such as 0x101f600 fit in it unchanged.
    Result key(std::uint32_t keysym, bool pressed) {
        GError * raw = nullptr;
        VariantPtr reply(
            g_dbus_connection_call_sync(bus.get(), portal::portal_name, portal::portal_path,
                                        remote_desktop_interface, "NotifyKeyboardKeysym",
                                        g_variant_new("(o@a{sv}iu)", session_handle.c_str(),
                                                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                                                      gint32(keysym), guint32(pressed ? 1 : 0)),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, int(limit.count()), nullptr, &raw));
        portal::ErrorPtr error(raw);
        if (!reply)
            return std::unexpected(fmt::format("The desktop portal did not take the key: {}",
                                               error ? error->message : "no answer"));
        return {};
    }
};

std::expected<std::unique_ptr<RemoteDesktopKeyboard>, std::string>
RemoteDesktopKeyboard::start(const std::string & restore_token, std::chrono::milliseconds limit) {
    auto state = std::make_unique<State>();
    state->limit = limit;
    if (auto opened = state->open(restore_token); !opened)
        return std::unexpected(opened.error());
    // The constructor is private, so `make_unique` cannot call it.
    return std::unique_ptr<RemoteDesktopKeyboard>(new RemoteDesktopKeyboard(std::move(state)));
}

RemoteDesktopKeyboard::RemoteDesktopKeyboard(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here, where `State` is complete, because `unique_ptr` needs the full type to delete
// it.
RemoteDesktopKeyboard::~RemoteDesktopKeyboard() = default;

Result RemoteDesktopKeyboard::type_text(std::string_view text) {
    // The whole text is converted before the first key, so invalid text types nothing. If a key
    // fails later, the characters before it stay typed.
    auto keysyms = text_keysyms(text);
    if (!keysyms)
        return std::unexpected(keysyms.error());
    for (auto keysym : *keysyms) {
        if (auto pressed = state_->key(keysym, true); !pressed)
            return pressed;
        if (auto released = state_->key(keysym, false); !released)
            return released;
    }
    return {};
}

Result RemoteDesktopKeyboard::send_chord(const typing_tools::Chord & chord) {
    const auto keysyms = chord_keysyms(chord);
    Result sent;
    std::size_t pressed = 0;
    // A failed press is counted too, since its effect is unknown: if the second of three presses
    // fails, `pressed` ends at 2 and both keys are released, the second one first.
    for (; pressed < keysyms.size() && sent; ++pressed)
        sent = state_->key(keysyms[pressed], true);
    // Whatever was pressed is released, so that no modifier stays held.
    while (pressed > 0) {
        auto released = state_->key(keysyms[--pressed], false);
        // The first error is the one reported, and a failed release does not stop the releases
        // that remain.
        if (sent && !released)
            sent = released;
    }
    return sent;
}

const std::string & RemoteDesktopKeyboard::restore_token() const {
    return state_->restore_token;
}

} // namespace sonvera::portal_keyboard
