#pragma once
// The desktop application framework the application is written against, on GTK 3 and WebKitGTK 4.1:
// one application handle, windows by label with a web view each, the page bridge (invoke, events,
// channels, resources) and the plugins. Every call may come from any thread unless it says otherwise.

#include "desktop/access_table.h"
#include "desktop/ipc.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace desktop {

struct Asset {
    std::string bytes;
    std::string mime_type;
};
// The plain bytes under a request path ("/", "/assets/x.js"), or an error text.
using AssetResolver = std::function<std::expected<Asset, std::string>(std::string_view path)>;

struct PackageInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string description;
};

// What the application is built from; fixed before the first window exists.
struct Context {
    PackageInfo package;
    AssetResolver assets;
    AccessTable access;
    std::string content_security_policy;
    std::filesystem::path website_data_dir; // localStorage and the like survive restarts here
    std::filesystem::path app_data_dir;     // "$APPDATA" of the fs scope
    std::filesystem::path resource_dir;     // "$RESOURCE" of the fs scope
};

struct WindowOptions {
    std::string label;
    std::string url = "/"; // a path of the app's own pages
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool visible = false;
};

enum class WindowEventKind {
    close_requested,
    focused,
    unfocused,
    drag_entered,
    drag_left,
    files_dropped,
    theme_changed,
    drag_over
};
struct WindowEvent {
    WindowEventKind kind;
    std::vector<std::string> paths; // drag_entered, files_dropped
    bool dark = false;              // theme_changed
};

class App;
using AppHandle = std::shared_ptr<App>;

// A plugin: commands addressed as "plugin:<name>|<command>", and scripts run before page scripts.
struct Plugin {
    std::string name;
    std::map<std::string, PluginCommand, std::less<>> commands;
    std::vector<std::string> page_scripts;
};

class App : public std::enable_shared_from_this<App> {
public:
    // Initialises GTK; must be called on the thread that will run the event loop.
    static std::expected<AppHandle, std::string> create(Context context);
    ~App();
    App(const App &) = delete;
    App & operator=(const App &) = delete;

    const Context & context() const;

    // Managed state keyed by type: the first registration of a type wins; the stored value is returned.
    template <class T> std::shared_ptr<T> manage(std::shared_ptr<T> value) {
        return std::static_pointer_cast<T>(manage_erased(typeid(T), std::move(value)));
    }
    template <class T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }

    // Work for the main thread (windows, clipboard); runs in order.
    void post_to_main(std::function<void()> work);
    bool on_main_thread() const;
    // The asynchronous runtime: short tasks, and a pool for work that blocks.
    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> task);

    // The handler of the application's own commands; it answers false for a name it does not have.
    void set_command_handler(std::function<bool(Call)> handler);
    void register_plugin(Plugin plugin);
    void
    set_window_event_handler(std::function<void(const std::string & label, const WindowEvent &)> handler);

    // Main thread only.
    std::expected<void, std::string> create_window(const WindowOptions & options);
    std::vector<std::string> window_labels() const;
    bool has_window(std::string_view label) const;
    std::expected<void, std::string> show_window(std::string_view label);
    std::expected<void, std::string> hide_window(std::string_view label);
    std::expected<void, std::string> focus_window(std::string_view label);
    std::expected<void, std::string> unminimize_window(std::string_view label);
    std::expected<bool, std::string> is_window_visible(std::string_view label) const;
    // Inner size in logical pixels.
    std::expected<std::pair<int, int>, std::string> window_inner_size(std::string_view label) const;
    std::expected<bool, std::string> window_is_dark(std::string_view label) const;
    void * native_window(std::string_view label) const; // the GtkWindow, for platform code

    // Events to the pages; the payload is JSON text.
    void emit(std::string_view event, std::string payload_json, EventTarget target = EventTarget{});
    // A page's channel argument ("__CHANNEL__:<id>") as a sender into the calling window.
    std::optional<Channel> channel(const std::string & window_label, std::string_view argument);
    // Resources kept for the pages, addressed by id. A lookup with another type than the one added
    // finds nothing, so a page cannot hand one plugin's resource to another.
    template <class T> std::uint32_t add_resource(std::shared_ptr<T> resource) {
        return add_resource_erased(typeid(T), std::move(resource));
    }
    template <class T> std::shared_ptr<T> resource(std::uint32_t rid) const {
        return std::static_pointer_cast<T>(resource_erased(typeid(T), rid));
    }
    bool close_resource(std::uint32_t rid);

    // Runs the event loop on the calling (main) thread until quit.
    int run(std::function<void()> on_ready);
    void quit(int status = 0);

    // Calls refused because they did not come from the app's own top-level page.
    std::uint64_t refused_calls() const;

    struct Impl;
    Impl & impl() { return *impl_; }

private:
    explicit App(std::unique_ptr<Impl> impl);
    std::shared_ptr<void> manage_erased(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> state_erased(std::type_index type) const;
    std::uint32_t add_resource_erased(std::type_index type, std::shared_ptr<void> resource);
    std::shared_ptr<void> resource_erased(std::type_index type, std::uint32_t rid) const;
    std::unique_ptr<Impl> impl_;
};

} // namespace desktop
