// The StatusNotifierItem through AppIndicator. AppIndicator takes icons by name from a theme folder, so
// each new image is written as a PNG into a private folder under a fresh name (hosts cache by name).
#include "tray/status_icon.h"

#include <libayatana-appindicator/app-indicator.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace tray {

namespace {

// The bus name whose owner decides what hosted() answers.
constexpr const char * watcher_name = "org.kde.StatusNotifierWatcher";

// Without a watcher AppIndicator falls back to a GtkStatusIcon, an XEmbed tray icon. X11 trays of that
// kind show it; Wayland has none, the icon gets no widget there and GTK logs criticals about it.
void keep_fallback_to_x11() {
#ifdef GDK_WINDOWING_WAYLAND
    // The change is made on the class and so holds for every indicator in the process. Elsewhere
    // than on Wayland the fallback stays in place.
    if (!GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()))
        return;
    // The class lives as long as the process; the reference is never given back.
    auto * indicator_class = static_cast<AppIndicatorClass *>(g_type_class_ref(APP_INDICATOR_TYPE));
    indicator_class->fallback = nullptr;
#endif
}

// "<id>-tray-<pid>-XXXXXX": the owner's pid tells a later start which folders nobody uses any more.
std::optional<pid_t> folder_owner(const std::string & prefix, const std::string & name) {
    // With the prefix "app-tray-" and the name "app-tray-4321-a1B2c3", the digits run from index 9
    // to the dash at 13, giving 4321. A name equal to the prefix has no pid and is turned down
    // here.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const auto dash = name.find('-', prefix.size());
    // Rejects a missing dash, an empty pid and more than nine digits. Nine digits reach at most
    // 999999999, which fits a 32-bit pid_t, so the sum below can't overflow.
    if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9)
        return std::nullopt;
    pid_t pid = 0;
    for (std::size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// Folders that a process which ended without removing its icon (killed, crashed) left behind.
void remove_stale_icon_folders(const std::filesystem::path & base, const std::string & prefix) {
    // If the base folder can't be opened, the error code makes the iterator an end iterator: the
    // loop is skipped and startup goes on.
    std::error_code ec;
    for (const auto & item : std::filesystem::directory_iterator(base, ec)) {
        auto owner = folder_owner(prefix, item.path().filename().string());
        // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH proves that
        // it is gone; EPERM means it runs under another user, so its folder stays. The pid 0 would
        // address the own process group, and the own pid may belong to another icon of this
        // process. The order matters, as errno means something only after kill has failed.
        if (!owner || *owner <= 0 || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH)
            continue;
        std::error_code removed;
        // is_directory follows links, so the second test keeps a link to a folder from being
        // treated as a left-over folder.
        if (item.is_directory(removed) && !item.is_symlink(removed))
            std::filesystem::remove_all(item.path(), removed);
    }
}

// Returns an empty path when the folder can't be made, which ready() later reports as failure.
// Stale folders are looked for only in the base chosen for this run.
std::filesystem::path private_icon_folder(const std::string & id) {
    const char * runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path();
    const std::string prefix = id + "-tray-";
    remove_stale_icon_folders(base, prefix);
    std::string pattern = (base / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place, so afterwards the pattern holds the real path. The
    // folder is open to its owner only.
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

// "Cmd+Q", "Cmd+,": Cmd is Super here, Ctrl/Control, Alt/Option and Shift as named; the last piece is
// one key by character or key name. False when the text does not parse.
bool parse_accelerator(const std::string & text, guint & key, GdkModifierType & modifiers) {
    key = 0;
    modifiers = GdkModifierType(0);
    std::string rest = text;
    while (true) {
        // The search starts at index 1 so that a plus can itself be the key: "Cmd++" splits at
        // index 3 and leaves "+", in which no further separator is found.
        auto plus = rest.find('+', 1);
        if (plus == std::string::npos)
            break;
        std::string part = rest.substr(0, plus);
        rest = rest.substr(plus + 1);
        for (auto & c : part)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (part == "cmd" || part == "command" || part == "super")
            modifiers = GdkModifierType(modifiers | GDK_SUPER_MASK);
        else if (part == "ctrl" || part == "control")
            modifiers = GdkModifierType(modifiers | GDK_CONTROL_MASK);
        else if (part == "alt" || part == "option")
            modifiers = GdkModifierType(modifiers | GDK_MOD1_MASK);
        else if (part == "shift")
            modifiers = GdkModifierType(modifiers | GDK_SHIFT_MASK);
        else
            return false;
    }
    // A letter is lowered because Shift is carried as a modifier: "Cmd+Q" becomes the key q with
    // Super. Longer names such as "Return" are looked up as written, since key names are
    // case-sensitive.
    if (rest.size() == 1)
        key = gdk_unicode_to_keyval(
            static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(rest[0]))));
    else
        key = gdk_keyval_from_name(rest.c_str());
    // An unknown or empty name, as in "Cmd+", yields VoidSymbol. On false the two outputs may
    // already hold partial values, so callers must not use them.
    return key != 0 && key != GDK_KEY_VoidSymbol;
}

// The size must match exactly, 1024 bytes for 16 by 16 pixels, because gdk-pixbuf reads the buffer
// by width and height without knowing its length.
std::expected<void, std::string> write_png(const Image & image, const std::filesystem::path & path) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return std::unexpected(std::string("image has no pixels"));
    // The pixbuf borrows the pixels without copying or freeing them, so it must not outlive
    // `image`; it is released before the function returns.
    GdkPixbuf * pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4, nullptr, nullptr);
    GError * error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "cannot write";
        if (error)
            g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

// Ties together the indicator, its current menu, the folder with its icon files and the watch on
// the bus name. Menu clicks reach the handler through GTK signals, and the watch callbacks keep
// hosted_ up to date.
class IndicatorIcon : public StatusIcon {
public:
    // The fallback is settled before the indicator exists. A failed folder doesn't stop
    // construction, so ready() has to be asked before the object is used.
    IndicatorIcon(const std::string & id, MenuHandler handler)
        : handler_(std::make_shared<MenuHandler>(std::move(handler))), folder_(private_icon_folder(id)) {
        accelerators_ = gtk_accel_group_new();
        keep_fallback_to_x11();
        indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
        // The callbacks get a bare `this`, so the watch must end before the object does.
        watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  on_appeared, on_vanished, this, nullptr);
    }
    // The watch goes first so that no callback reaches an object being torn down. The folder goes
    // last, once the indicator that points at it has been released.
    ~IndicatorIcon() override {
        if (watch_)
            g_bus_unwatch_name(watch_);
        if (menu_)
            g_object_unref(menu_);
        g_object_unref(indicator_);
        g_object_unref(accelerators_);
        std::error_code error;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, error);
    }
    IndicatorIcon(const IndicatorIcon &) = delete;
    IndicatorIcon & operator=(const IndicatorIcon &) = delete;

    bool ready() const { return indicator_ && !folder_.empty(); }

    // The first call writes number 1 and removes nothing; the second writes number 2, switches to
    // it and then removes number 1. The old file goes only after the switch, and a failed write
    // returns before it, leaving the shown icon in use.
    std::expected<void, std::string> set_icon(const Image & image) override {
        const std::string name = "sonvera-tray-" + std::to_string(++icon_serial_);
        auto path = folder_ / (name + ".png");
        if (auto written = write_png(image, path); !written)
            return written;
        app_indicator_set_icon_full(indicator_, name.c_str(), "");
        std::error_code error;
        if (icon_serial_ > 1)
            std::filesystem::remove(folder_ / ("sonvera-tray-" + std::to_string(icon_serial_ - 1) + ".png"),
                                    error);
        return {};
    }

    std::expected<void, std::string> set_menu(const std::vector<MenuEntry> & entries) override {
        GtkWidget * menu = build_menu(entries);
        // A new widget has a floating reference; sinking it gives this object a reference of its
        // own, which the next set_menu or the destructor releases. The old menu is dropped only
        // after the indicator has the new one.
        g_object_ref_sink(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        if (menu_)
            g_object_unref(menu_);
        menu_ = menu;
        return {};
    }

    std::expected<void, std::string> set_tooltip(const std::string & text) override {
        // The item's title is what hosts show when the pointer rests on it.
        app_indicator_set_title(indicator_, text.c_str());
        return {};
    }

    std::expected<void, std::string> set_visible(bool visible) override {
        app_indicator_set_status(indicator_,
                                 visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return {};
    }

    // False until the main loop has delivered the first on_appeared, even when a watcher is
    // already running. The atomic lets other threads read it meanwhile.
    bool hosted() const override { return hosted_.load(); }

private:
    // Works with build_item by mutual recursion: a submenu entry builds its children through this
    // method, to whatever depth the entries nest. An empty list gives an empty but valid menu.
    GtkWidget * build_menu(const std::vector<MenuEntry> & entries) {
        GtkWidget * menu = gtk_menu_new();
        for (const auto & entry : entries)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(entry));
        gtk_widget_show_all(menu);
        return menu;
    }

    GtkWidget * build_item(const MenuEntry & entry) {
        GtkWidget * item = nullptr;
        switch (entry.kind) {
        case MenuEntry::Kind::separator:
            // A separator returns early: it gets no sensitivity, shortcut or click handler.
            return gtk_separator_menu_item_new();
        case MenuEntry::Kind::check:
            item = gtk_check_menu_item_new_with_label(entry.text.c_str());
            // Setting the mark can emit "activate". The handler is connected further down, so
            // building a checked entry doesn't count as a click.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
            break;
        case MenuEntry::Kind::submenu:
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.children));
            break;
        case MenuEntry::Kind::item:
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            break;
        }
        gtk_widget_set_sensitive(item, entry.enabled);
        guint key = 0;
        GdkModifierType modifiers{};
        // A shortcut that doesn't parse is left out, and the item still works by click.
        if (!entry.accelerator.empty() && parse_accelerator(entry.accelerator, key, modifiers))
            gtk_widget_add_accelerator(item, "activate", accelerators_, key, modifiers, GTK_ACCEL_VISIBLE);
        // GTK activates a submenu's item when it opens, which is no choice of the user, so its id
        // is never reported.
        if (entry.kind != MenuEntry::Kind::submenu) {
            // GTK runs the destroy function when the signal connection ends, at the latest with
            // the item, and that frees the Click.
            auto * click = new Click{handler_, entry.id};
            g_signal_connect_data(
                item, "activate", G_CALLBACK(on_activate), click,
                [](gpointer data, GClosure *) { delete static_cast<Click *>(data); }, GConnectFlags{});
        }
        return item;
    }

    // Holds its own copy of the id, as the entries may be gone by the time of the click, and a
    // share in the handler, which therefore lives as long as the last item that can call it.
    struct Click {
        std::shared_ptr<MenuHandler> handler;
        std::string id;
    };
    static void on_activate(GtkMenuItem *, gpointer data) {
        auto * click = static_cast<Click *>(data);
        // An empty std::function would throw when called, so without a handler clicks are ignored.
        if (*click->handler)
            (*click->handler)(click->id);
    }
    static void on_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer self) {
        static_cast<IndicatorIcon *>(self)->hosted_.store(true);
    }
    static void on_vanished(GDBusConnection *, const gchar *, gpointer self) {
        static_cast<IndicatorIcon *>(self)->hosted_.store(false);
    }

    std::shared_ptr<MenuHandler> handler_;
    std::filesystem::path folder_;
    AppIndicator * indicator_ = nullptr;
    GtkWidget * menu_ = nullptr;
    GtkAccelGroup * accelerators_ = nullptr;
    guint watch_ = 0;
    unsigned icon_serial_ = 0;
    std::atomic<bool> hosted_{false};
};

} // namespace

// On an error return the half-built item is destroyed, and its destructor removes the folder and
// the watch. The item becomes visible last, when menu, icon and title are in place.
std::expected<std::unique_ptr<StatusIcon>, std::string> make_status_icon(const std::string & id,
                                                                         const Image & icon,
                                                                         const std::string & tooltip,
                                                                         MenuHandler handler) {
    auto item = std::make_unique<IndicatorIcon>(id, std::move(handler));
    if (!item->ready())
        return std::unexpected(std::string("cannot create the status notifier item"));
    // AppIndicator exports nothing until it has a menu.
    if (auto done = item->set_menu({}); !done)
        return std::unexpected(done.error());
    // An image without pixels means starting without an icon and is no error; pixels that don't
    // fit the stated size make the whole call fail.
    if (!icon.rgba.empty())
        if (auto done = item->set_icon(icon); !done)
            return std::unexpected(done.error());
    (void)item->set_tooltip(tooltip);
    (void)item->set_visible(true);
    return std::unique_ptr<StatusIcon>(std::move(item));
}

} // namespace tray
