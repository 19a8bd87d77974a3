#pragma once
// The application's private state, shared by the files of the framework.

#include "desktop/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <unordered_map>

namespace desktop {

// Owns one GObject reference.
template <class T> struct GObjectRef {
    T * ptr = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T * p) : ptr(p) {}
    GObjectRef(const GObjectRef &) = delete;
    GObjectRef & operator=(const GObjectRef &) = delete;
    GObjectRef(GObjectRef && other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    GObjectRef & operator=(GObjectRef && other) noexcept {
        std::swap(ptr, other.ptr);
        return *this;
    }
    ~GObjectRef() {
        if (ptr)
            g_object_unref(ptr);
    }
    T * get() const { return ptr; }
};

struct WebWindow {
    std::string label;
    GtkWindow * window = nullptr; // owned by GTK's toplevel list; never destroyed while the app runs
    WebKitWebView * view = nullptr;
    GObjectRef<WebKitUserContentManager> content;
    bool minimized = false;
};

struct Listener {
    std::uint64_t id;
    std::string event;
    EventTarget target;
    std::string window_label; // the page that listens
    std::int64_t handler;     // its callback id
};

struct App::Impl {
    Context context;
    std::weak_ptr<App> self;
    std::thread::id main_thread;
    GMainLoop * loop = nullptr;
    int exit_status = 0;
    std::atomic<bool> quit_requested{false}; // a quit that came before the loop ran
    std::string bridge_token;

    mutable std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

    std::mutex main_queue_mutex;
    std::deque<std::function<void()>> main_queue;

    std::unique_ptr<asio::thread_pool> tasks;
    std::unique_ptr<asio::thread_pool> blocking;

    std::function<bool(Call)> command_handler;
    std::map<std::string, Plugin, std::less<>> plugins;
    std::function<void(const std::string &, const WindowEvent &)> window_event_handler;

    GObjectRef<WebKitWebContext> web_context;
    std::vector<std::unique_ptr<WebWindow>> windows; // main thread only

    std::mutex listeners_mutex;
    std::vector<Listener> listeners;
    std::uint64_t next_listener = 1;

    mutable std::mutex resources_mutex;
    std::map<std::uint32_t, std::pair<std::type_index, std::shared_ptr<void>>> resources;
    std::uint32_t next_resource = 1;

    std::atomic<std::uint64_t> refused{0};

    WebWindow * find(std::string_view label) const;
    std::vector<std::string> page_scripts() const;
    // Entry of every page call (main thread).
    void dispatch(const std::string & window_label, const std::string & message);
    void deliver_reply(const std::string & window_label, std::int64_t id, bool ok, const std::string & body,
                       bool binary);
    void evaluate(const std::string & window_label, const std::string & script);
    void window_event(const std::string & label, const WindowEvent & event);
};

// web_window.cpp
std::expected<std::unique_ptr<WebWindow>, std::string> build_web_window(App::Impl & app,
                                                                        const WindowOptions & options);
GObjectRef<WebKitWebContext> build_web_context(App::Impl & app);
// file_drag.cpp: the window events of files dragged over the view
void watch_file_drags(App::Impl & app, const std::string & label, WebKitWebView * view);
// bridge_script.cpp
std::string bridge_script(const std::string & token, const std::string & os_facts_json);
std::string app_origin();
// plugins
// File names the pages can take (valid UTF-8) and the display forms of the others, which are refused.
struct FileNames {
    std::vector<std::string> usable;
    std::vector<std::string> refused;
};
FileNames split_file_names(std::vector<std::string> names);
std::string refused_file_names_text(const std::vector<std::string> & refused);

Plugin event_plugin();
Plugin resources_plugin();

} // namespace desktop
