/*
 * Asks the Wayland compositor for the keymap of the first seat it announces and collects the
 * keysyms that keymap can produce. Three roundtrips run in a fixed order, since each needs the
 * answer of the one before: the registry gives the seat, the seat its capabilities, the keyboard
 * its keymap. The listeners write these answers into one shared Found, and xkbcommon then parses
 * the keymap text. A step without an answer ends the query with an error text.
 */
#include "portal_keyboard/layout_keys.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <memory>

namespace sonvera::portal_keyboard {
namespace {

struct DisplayCloser {
    void operator()(wl_display * display) const { wl_display_disconnect(display); }
};
// Registry, seat and keyboard are all wl_proxy objects underneath, so one deleter serves the
// three.
struct ProxyDestroy {
    void operator()(wl_proxy * proxy) const { wl_proxy_destroy(proxy); }
};
struct ContextUnref {
    void operator()(xkb_context * context) const { xkb_context_unref(context); }
};
struct KeymapUnref {
    void operator()(xkb_keymap * keymap) const { xkb_keymap_unref(keymap); }
};

// Filled by the listeners through their `data` pointer, so it must live as long as events are
// dispatched.
struct Found {
    wl_seat * seat = nullptr;
    bool keyboard = false;
    std::string keymap;
};

void on_global(void * data, wl_registry * registry, std::uint32_t name, const char * interface,
               std::uint32_t) {
    auto * found = static_cast<Found *>(data);
    // Later seats are ignored. Binding version 1 keeps the compositor from sending events that
    // newer versions added.
    if (!found->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
        found->seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}
void on_global_remove(void *, wl_registry *, std::uint32_t) {}
constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

void on_capabilities(void * data, wl_seat *, std::uint32_t capabilities) {
    static_cast<Found *>(data)->keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}
// Empty handlers are still needed: libwayland aborts when an event arrives whose listener entry is
// null.
void on_name(void *, wl_seat *, const char *) {}
constexpr wl_seat_listener seat_listener{on_capabilities, on_name};

void on_keymap(void * data, wl_keyboard *, std::uint32_t format, int fd, std::uint32_t size) {
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void * mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            // The text ends with a NUL inside `size`.
            static_cast<Found *>(data)->keymap.assign(static_cast<const char *>(mapped),
                                                      strnlen(static_cast<const char *>(mapped), size));
            // The text was copied into the string, so the mapping is no longer needed.
            munmap(mapped, size);
        }
    }
    // The descriptor belongs to the receiver, so it is closed for an unknown format or a failed
    // mapping as well.
    close(fd);
}
void on_enter(void *, wl_keyboard *, std::uint32_t, wl_surface *, wl_array *) {}
void on_leave(void *, wl_keyboard *, std::uint32_t, wl_surface *) {}
void on_key(void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t) {}
// The last entry is for repeat_info, an event that a keyboard from a version 1 seat does not get.
constexpr wl_keyboard_listener keyboard_listener{on_keymap, on_enter,     on_leave,
                                                 on_key,    on_modifiers, nullptr};

} // namespace

std::expected<std::set<std::uint32_t>, std::string> seat_layout_keysyms() {
    // Null selects the display named by the environment. It is declared before the proxies and so
    // destroyed after them, as a proxy must not outlive its connection.
    std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
    if (!display)
        return std::unexpected(std::string("no Wayland display"));
    Found found;
    std::unique_ptr<wl_proxy, ProxyDestroy> registry(
        reinterpret_cast<wl_proxy *>(wl_display_get_registry(display.get())));
    wl_registry_add_listener(reinterpret_cast<wl_registry *>(registry.get()), &registry_listener, &found);
    // The roundtrip returns once the compositor has answered the requests so far, so on_global has
    // run for the existing globals by then.
    if (wl_display_roundtrip(display.get()) < 0 || !found.seat)
        return std::unexpected(std::string("the Wayland display offers no seat"));
    std::unique_ptr<wl_proxy, ProxyDestroy> seat(reinterpret_cast<wl_proxy *>(found.seat));
    wl_seat_add_listener(found.seat, &seat_listener, &found);
    // The capability is checked before wl_seat_get_keyboard, because asking a seat without a
    // keyboard for one is a protocol error.
    if (wl_display_roundtrip(display.get()) < 0 || !found.keyboard)
        return std::unexpected(std::string("the seat has no keyboard"));
    std::unique_ptr<wl_proxy, ProxyDestroy> keyboard(
        reinterpret_cast<wl_proxy *>(wl_seat_get_keyboard(found.seat)));
    wl_keyboard_add_listener(reinterpret_cast<wl_keyboard *>(keyboard.get()), &keyboard_listener, &found);
    if (wl_display_roundtrip(display.get()) < 0 || found.keymap.empty())
        return std::unexpected(std::string("the seat gave no keymap"));

    std::unique_ptr<xkb_context, ContextUnref> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context)
        return std::unexpected(std::string("xkbcommon could not start"));
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap(xkb_keymap_new_from_string(
        context.get(), found.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return std::unexpected(std::string("the seat's keymap does not parse"));
    // Goes through every layout and level, not just the active ones, so a letter key contributes
    // both a and A. The set merges keysyms that several keys share.
    std::set<std::uint32_t> keysyms;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get());
         key <= xkb_keymap_max_keycode(keymap.get()); ++key)
        for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(keymap.get(), key);
             ++layout)
            for (xkb_level_index_t level = 0;
                 level < xkb_keymap_num_levels_for_key(keymap.get(), key, layout); ++level) {
                const xkb_keysym_t * syms = nullptr;
                // A level may hold no keysym or several; with a count of 0 the loop adds nothing.
                // The array belongs to the keymap, so the values are copied out.
                const int count = xkb_keymap_key_get_syms_by_level(keymap.get(), key, layout, level, &syms);
                for (int i = 0; i < count; ++i)
                    keysyms.insert(syms[i]);
            }
    return keysyms;
}

} // namespace sonvera::portal_keyboard
