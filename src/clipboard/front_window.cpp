/*
 * Asks the X server, over a connection opened and closed within one call, which window is active,
 * and climbs from it towards the root until a window yields a class. That class is matched against
 * a fixed list of terminals, and only a match turns Control+V into Shift+Insert. Each request
 * waits for its reply before the next is sent. A lookup that fails yields no class, which leaves
 * the paste method as it was.
 */
#include "clipboard/front_window.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace sonvera::clipboard {
namespace {

// xcb_connect hands back an object even when connecting fails, and that object must be released
// with xcb_disconnect too, so the error path relies on this closer as well.
struct ConnectionCloser {
    void operator()(xcb_connection_t * connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// xcb replies are allocated with malloc and belong to the caller, hence free and not delete. A
// null reply may be wrapped too, since unique_ptr skips its deleter then.
template <class Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;
template <class Reply> ReplyPtr<Reply> owned(Reply * reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

// The 1 asks for existing atoms only: a name nobody has registered gives XCB_ATOM_NONE, the same
// value as a failed request.
xcb_atom_t atom(xcb_connection_t * c, std::string_view name) {
    auto reply = owned(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t active_window(xcb_connection_t * c, xcb_window_t root) {
    const auto net_active = atom(c, "_NET_ACTIVE_WINDOW");
    if (net_active != XCB_ATOM_NONE) {
        auto reply = owned(xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, net_active, XCB_ATOM_WINDOW, 0, 1), nullptr));
        // An unset property comes as a reply with format 0, not as null, so format and size are
        // checked before four bytes are read as a window id.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
            const auto window = *static_cast<xcb_window_t *>(xcb_get_property_value(reply.get()));
            if (window != XCB_WINDOW_NONE)
                return window;
        }
    }
    auto focus = owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return XCB_WINDOW_NONE;
    return focus->focus;
}

std::optional<WindowClass> class_of(xcb_connection_t * c, xcb_window_t window) {
    auto reply = owned(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!reply || reply->format != 8)
        return std::nullopt;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    if (length == 0)
        return std::nullopt;
    const std::string_view value(static_cast<const char *>(xcb_get_property_value(reply.get())), length);
    // Two strings, each ended by a NUL.
    const auto split = value.find('\0');
    WindowClass found;
    found.instance = std::string(value.substr(0, split));
    // "xterm\0XTerm\0" gives instance "xterm" and name "XTerm". Without a NUL the whole value is
    // the instance and the name stays empty.
    if (split != std::string_view::npos) {
        auto rest = value.substr(split + 1);
        found.name = std::string(rest.substr(0, rest.find('\0')));
    }
    return found;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
    return out;
}

} // namespace

std::optional<WindowClass> front_window_class() {
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number));
    if (!connection || xcb_connection_has_error(connection.get()))
        return std::nullopt;
    auto * c = connection.get();
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // rem counts the screens left, so a number past the end of the list stops at rem 0, which is
    // tested before data is read.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return std::nullopt;
    const auto root = screens.data->root;
    auto window = active_window(c, root);
    // A focused child window carries no class; its top-level ancestor does.
    for (int depth = 0; depth < 32 && window != XCB_WINDOW_NONE && window != root; ++depth) {
        if (auto found = class_of(c, window))
            return found;
        auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return std::nullopt;
        window = tree->parent;
    }
    return std::nullopt;
}

bool is_terminal(const WindowClass & window) {
    // Classes (or instance names) of the terminal emulators of Linux desktops, in lower case, each
    // between spaces.
    static constexpr std::string_view known =
        " xterm uxterm lxterm urxvt rxvt aterm eterm gnome-terminal gnome-terminal-server konsole "
        "xfce4-terminal mate-terminal lxterminal qterminal terminator tilix alacritty kitty st st-256color "
        "terminology sakura guake tilda yakuake foot wezterm org.wezfurlong.wezterm kgx org.gnome.console "
        "ptyxis org.gnome.ptyxis cool-retro-term deepin-terminal io.elementary.terminal termite roxterm "
        "ghostty com.mitchellh.ghostty blackbox ";
    // "XTerm" is looked up as " xterm " and found, while "term" is not, as no entry is exactly
    // that. A candidate containing a space is refused because "konsole xfce4-terminal" would match
    // across two entries.
    for (const auto & candidate : {lower(window.name), lower(window.instance)})
        if (!candidate.empty() && candidate.find(' ') == std::string::npos &&
            known.find(" " + candidate + " ") != std::string_view::npos)
            return true;
    return false;
}

settings::PasteMethod chord_for_front_window(settings::PasteMethod method,
                                             const std::optional<WindowClass> & front) {
    if (method == settings::PasteMethod::ctrl_v && front && is_terminal(*front))
        return settings::PasteMethod::shift_insert;
    return method;
}

} // namespace sonvera::clipboard
