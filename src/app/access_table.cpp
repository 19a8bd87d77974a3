/*
 * Builds the table that says which window may call which plugin command, and which path and URL
 * patterns are allowed. The grants are kept as compact rows, one per plugin, and access_table
 * expands them into one entry per command, keyed by text. A command without a row gets no entry.
 * Each call builds a new table from the constant rows, so a caller may change its copy without
 * affecting another.
 */
#include "app/context.h"

#include <initializer_list>

namespace sonvera::app {

namespace {

// One row covers a single plugin, and main_only holds for all its commands. To give commands of
// one plugin different windows, use two rows with the same plugin name and separate command lists.
struct Grant {
    const char * plugin;
    // An initializer_list doesn't own its elements. The lists in grants refer to arrays that last
    // as long as grants does, which is the whole program; a Grant kept from a temporary list would
    // dangle.
    std::initializer_list<const char *> commands;
    // True leaves the overlay window out; in the rows below that applies to autostart.
    bool main_only;
};

// Pages only read window state; windows are shown, moved and hidden by the core.
const Grant grants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "framework_version"},
     false},
    {"autostart", {"disable", "enable", "is_enabled"}, true},
    {"dialog", {"ask", "confirm", "message", "open", "save"}, false},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, false},
    {"fs",
     {"exists", "fstat", "lstat", "open", "read", "read_dir", "read_file", "read_text_file",
      "read_text_file_lines", "read_text_file_lines_next", "seek", "stat", "unwatch", "watch"},
     false},
    {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}, false},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, false},
    {"macos-permissions",
     {"check_accessibility_permission", "check_camera_permission", "check_full_disk_access_permission",
      "check_input_monitoring_permission", "check_microphone_permission", "check_screen_recording_permission",
      "request_accessibility_permission", "request_camera_permission", "request_full_disk_access_permission",
      "request_input_monitoring_permission", "request_microphone_permission",
      "request_screen_recording_permission"},
     false},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     false},
    {"opener", {"open_url", "reveal_item_in_dir"}, false},
    {"os", {"locale"}, false},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     false},
    {"process", {"exit", "restart"}, false},
    {"resources", {"close"}, false},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
      "save", "set", "values"},
     false},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"},
     false},
    {"updater", {"check", "download", "download_and_install", "install"}, false},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, false},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"},
     false},
};

} // namespace

// Expands the rows by plain assignment, so if the same plugin and command stood in two rows, the
// later one would decide the windows.
desktop::AccessTable access_table() {
    desktop::AccessTable table;
    for (const auto & grant : grants) {
        for (const char * command : grant.commands) {
            // The key for enabling autostart is "plugin:autostart|enable". The name must match
            // exactly: a misspelt command would only add an entry for a key that nobody asks for.
            std::string key = "plugin:";
            key.append(grant.plugin).append("|").append(command);
            if (grant.main_only)
                table.allowed[key] = {main_window_label};
            else
                table.allowed[key] = {main_window_label, overlay_window_label};
        }
    }
    // These are passed on as text; the $ names are not expanded here. Each folder is listed by
    // itself as well as with a pattern for what lies below it.
    table.fs_allow = {"$RESOURCE", "$RESOURCE/**", "$APPDATA", "$APPDATA/**/*"};
    // Applies to the table as a whole, not to one window. Web, mail and telephone links are
    // listed, with no pattern for file URLs.
    table.opener_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
    return table;
}

} // namespace sonvera::app
