/*
 * Runs the desktop application: its GTK main loop, web windows, worker pools, plugins, shared
 * state and resources. create() builds the App on the thread that becomes the main thread, and
 * run() then blocks there until quit(). Other threads reach the windows by posting work to a queue
 * that the main loop drains; channel deliveries to a page and quit itself take that path. Managed
 * state, resources and the queue each have a mutex, while the window list is used without one.
 */
#include "impl.h"

#include <asio/post.hpp>

#include <fstream>
#include <random>

namespace desktop {

namespace {

// 32 hex digits of 4 bits each make 128 random bits.
std::string random_token() {
    std::random_device device;
    std::string token;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        token += digits[device() % 16];
    return token;
}

// Runs queued work in posting order until the queue is empty, including whatever is added
// meanwhile.
gboolean run_main_queue(gpointer data) {
    auto & impl = *static_cast<App::Impl *>(data);
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(impl.main_queue_mutex);
            if (impl.main_queue.empty())
                break;
            // The work is moved out and run after the lock is released; work that itself calls
            // post_to_main would otherwise deadlock on the mutex.
            work = std::move(impl.main_queue.front());
            impl.main_queue.pop_front();
        }
        work();
    }
    // Runs once per scheduling; the next post to an empty queue schedules it again.
    return G_SOURCE_REMOVE;
}

} // namespace

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
    // Stopping drops tasks that have not begun; the joins below then wait only for those already
    // running.
    impl_->tasks->stop();
    impl_->blocking->stop();
    if (on_main_thread()) {
        impl_->tasks->join();
        impl_->blocking->join();
    } else {
        // The last handle went away inside a task: a pool cannot join its own thread, and the process
        // is ending anyway.
        (void)impl_->tasks.release();
        (void)impl_->blocking.release();
    }
}

std::expected<AppHandle, std::string> App::create(Context context) {
    int argc = 0;
    char ** argv = nullptr;
    // Fails, for example, without a reachable display, before any thread has been started.
    if (!gtk_init_check(&argc, &argv))
        return std::unexpected("cannot open the display");
    auto impl = std::make_unique<Impl>();
    impl->context = std::move(context);
    // Whoever calls create() defines the main thread, so run() and the window calls belong on that
    // same thread.
    impl->main_thread = std::this_thread::get_id();
    impl->bridge_token = random_token();
    // hardware_concurrency() may return 0 when the count is unknown; the pool still gets two
    // threads.
    impl->tasks = std::make_unique<asio::thread_pool>(std::max(2u, std::thread::hardware_concurrency()));
    // Blocking work has a pool of its own, so eight tasks stuck in waits cannot hold up those
    // given to spawn().
    impl->blocking = std::make_unique<asio::thread_pool>(8);
    AppHandle app(new App(std::move(impl)));
    // Weak, as window_event() has to lock it: the App does not keep itself alive.
    app->impl_->self = app;
    app->impl_->web_context = build_web_context(*app->impl_);
    app->register_plugin(event_plugin());
    app->register_plugin(resources_plugin());
    return app;
}

const Context & App::context() const {
    return impl_->context;
}

std::shared_ptr<void> App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(impl_->state_mutex);
    // emplace leaves an existing entry alone, so a second value of the same type is dropped and
    // the caller gets the first one back.
    auto [it, inserted] = impl_->managed.emplace(type, std::move(value));
    return it->second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
    std::lock_guard lock(impl_->state_mutex);
    auto it = impl_->managed.find(type);
    return it == impl_->managed.end() ? nullptr : it->second;
}

void App::post_to_main(std::function<void()> work) {
    bool first;
    {
        std::lock_guard lock(impl_->main_queue_mutex);
        // A queue that already holds work has a run on its way that will take this item too, so
        // only the post that finds it empty schedules one.
        first = impl_->main_queue.empty();
        impl_->main_queue.push_back(std::move(work));
    }
    // Called after the lock is released because GLib may run the function right here, when the
    // caller owns the main context; run_main_queue then takes the same mutex. Work posted on the
    // main thread can therefore finish before this returns.
    if (first)
        g_main_context_invoke(nullptr, run_main_queue, impl_.get());
}

bool App::on_main_thread() const {
    return std::this_thread::get_id() == impl_->main_thread;
}

void App::spawn(std::function<void()> task) {
    asio::post(*impl_->tasks, std::move(task));
}
void App::spawn_blocking(std::function<void()> task) {
    asio::post(*impl_->blocking, std::move(task));
}

void App::set_command_handler(std::function<bool(Call)> handler) {
    impl_->command_handler = std::move(handler);
}

void App::register_plugin(Plugin plugin) {
    // Copied first, since the plugin itself is moved in the same call. A plugin with a name
    // already in use replaces the earlier one.
    auto name = plugin.name;
    impl_->plugins.insert_or_assign(std::move(name), std::move(plugin));
}

void App::set_window_event_handler(std::function<void(const std::string &, const WindowEvent &)> handler) {
    impl_->window_event_handler = std::move(handler);
}

std::expected<void, std::string> App::create_window(const WindowOptions & options) {
    // Labels must be unique: find() returns the first match, so a second window with the same
    // label could never be reached.
    if (impl_->find(options.label))
        return std::unexpected("a window labelled " + options.label + " exists");
    auto window = build_web_window(*impl_, options);
    if (!window)
        return std::unexpected(window.error());
    impl_->windows.push_back(std::move(*window));
    return {};
}

std::vector<std::string> App::window_labels() const {
    std::vector<std::string> labels;
    for (auto & window : impl_->windows)
        labels.push_back(window->label);
    return labels;
}

bool App::has_window(std::string_view label) const {
    return impl_->find(label) != nullptr;
}

namespace {
std::string missing(std::string_view label) {
    return "window not found: " + std::string(label);
}
} // namespace

std::expected<void, std::string> App::show_window(std::string_view label) {
    auto * window = impl_->find(label);
    if (!window)
        return std::unexpected(missing(label));
    gtk_widget_show_all(GTK_WIDGET(window->window));
    return {};
}

std::expected<void, std::string> App::hide_window(std::string_view label) {
    auto * window = impl_->find(label);
    if (!window)
        return std::unexpected(missing(label));
    gtk_widget_hide(GTK_WIDGET(window->window));
    return {};
}

std::expected<void, std::string> App::focus_window(std::string_view label) {
    auto * window = impl_->find(label);
    if (!window)
        return std::unexpected(missing(label));
    gtk_window_present(window->window);
    // Presenting raises the window; the web view needs the focus within it for keys to reach the
    // page.
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
    return {};
}

std::expected<void, std::string> App::unminimize_window(std::string_view label) {
    auto * window = impl_->find(label);
    if (!window)
        return std::unexpected(missing(label));
    gtk_window_deiconify(window->window);
    return {};
}

std::expected<bool, std::string> App::is_window_visible(std::string_view label) const {
    auto * window = impl_->find(label);
    if (!window)
        return std::unexpected(missing(label));
    return gtk_widget_get_visible(GTK_WIDGET(window->window)) != FALSE;
}

std::expected<std::pair<int, int>, std::string> App::window_inner_size(std::string_view label) const {
    auto * window = impl_->find(label);
    if (!window)
        return std::unexpected(missing(label));
    int width = 0, height = 0;
    gtk_window_get_size(window->window, &width, &height);
    return std::pair{width, height};
}

std::expected<bool, std::string> App::window_is_dark(std::string_view label) const {
    // The label is only checked to exist. The theme setting belongs to the whole application, so
    // every window gets the same answer.
    if (!impl_->find(label))
        return std::unexpected(missing(label));
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

void * App::native_window(std::string_view label) const {
    auto * window = impl_->find(label);
    return window ? window->window : nullptr;
}

// The type is stored beside the erased pointer so that a lookup can verify it before anyone casts
// the pointer back.
std::uint32_t App::add_resource_erased(std::type_index type, std::shared_ptr<void> resource) {
    std::lock_guard lock(impl_->resources_mutex);
    auto rid = impl_->next_resource++;
    impl_->resources.emplace(rid, std::pair{type, std::move(resource)});
    return rid;
}

std::shared_ptr<void> App::resource_erased(std::type_index type, std::uint32_t rid) const {
    std::lock_guard lock(impl_->resources_mutex);
    auto it = impl_->resources.find(rid);
    // An id of another type is treated like an unknown one and gives null.
    return it == impl_->resources.end() || it->second.first != type ? nullptr : it->second.second;
}

bool App::close_resource(std::uint32_t rid) {
    std::lock_guard lock(impl_->resources_mutex);
    // Drops only the table's reference; a caller still holding the pointer keeps the resource
    // alive. False means the id was not there.
    return impl_->resources.erase(rid) > 0;
}

// Turns a page's argument into a channel: "__CHANNEL__:7" gives one that calls the page's callback
// with id 7. Another prefix, or text that std::stoll rejects by throwing, gives nullopt.
std::optional<Channel> App::channel(const std::string & window_label, std::string_view argument) {
    static constexpr std::string_view prefix = "__CHANNEL__:";
    if (!argument.starts_with(prefix))
        return std::nullopt;
    std::int64_t id = 0;
    try {
        id = std::stoll(std::string(argument.substr(prefix.size())));
    } catch (...) {
        return std::nullopt;
    }
    // A weak reference, so a channel kept by a long task does not hold the App alive; deliveries
    // after its end are dropped.
    std::weak_ptr<App> weak = shared_from_this();
    return Channel([weak, window_label, id](std::string delivery) {
        auto app = weak.lock();
        if (!app)
            return;
        app->post_to_main([app, window_label, id, delivery = std::move(delivery)] {
            // The delivery is pasted into the script as source text, so it must already be a
            // JavaScript expression such as JSON: id 7 and {"a":1} give a call with (7,{"a":1}).
            app->impl_->evaluate(window_label, "window.__SONVERA_IPC_CALLBACK__?.(" + std::to_string(id) +
                                                   "," + delivery + ")");
        });
    });
}

int App::run(std::function<void()> on_ready) {
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    // An idle source, not post_to_main: GLib runs an invoke at once while no loop owns the context, so
    // the set-up (and any quit it asks for) would happen before the loop runs and the quit would be lost.
    if (on_ready) {
        // GLib carries only a plain pointer, so the function moves to the heap; the source's
        // destroy callback deletes it.
        auto * ready = new std::function<void()>(std::move(on_ready));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()> *>(data))();
                return G_SOURCE_REMOVE;
            },
            ready, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    }
    // A quit handled before the loop existed could only leave this flag; without the check the
    // loop would start and miss it.
    if (!impl_->quit_requested.load())
        g_main_loop_run(impl_->loop);
    g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
    // Reset so that an earlier quit does not end a later run() at once.
    impl_->quit_requested.store(false);
    return impl_->exit_status;
}

void App::quit(int status) {
    // Posted, so that the status and the loop pointer are touched in the main loop's turn,
    // whichever thread asks to quit.
    post_to_main([this, status] {
        impl_->exit_status = status;
        impl_->quit_requested.store(true);
        if (impl_->loop)
            g_main_loop_quit(impl_->loop);
    });
}

std::uint64_t App::refused_calls() const {
    return impl_->refused.load();
}

// The pointer is borrowed from the list and holds only while the window stays in it.
WebWindow * App::Impl::find(std::string_view label) const {
    for (auto & window : windows)
        if (window->label == label)
            return window.get();
    return nullptr;
}

std::vector<std::string> App::Impl::page_scripts() const {
    std::vector<std::string> scripts;
    for (auto & [name, plugin] : plugins)
        for (auto & script : plugin.page_scripts)
            scripts.push_back(script);
    return scripts;
}

void App::Impl::evaluate(const std::string & window_label, const std::string & script) {
    // A script for a window that no longer exists is silently dropped, as can happen to a delivery
    // that waited in the queue.
    auto * window = find(window_label);
    if (!window)
        return;
    // -1 takes the length from the terminating null; with no callback given, the script's result
    // and errors are ignored.
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void App::Impl::window_event(const std::string & label, const WindowEvent & event) {
    // Holds the App for the whole call, so a handler that drops the last outside handle cannot
    // destroy it midway.
    auto app = self.lock();
    if (!app)
        return;
    EventTarget target{EventTarget::Kind::window, label};
    switch (event.kind) {
    case WindowEventKind::focused:
        // The payload is JSON text, so "true" here is the boolean and not a string.
        app->emit("sonvera://focus", "true", target);
        break;
    case WindowEventKind::unfocused:
        app->emit("sonvera://blur", "false", target);
        break;
    case WindowEventKind::drag_entered:
        app->emit("sonvera://drag-drop", nlohmann::json{{"type", "enter"}, {"paths", event.paths}}.dump(),
                  target);
        break;
    case WindowEventKind::drag_over:
        // Only entering and dropping carry the paths; a page that needs them while dragging over
        // must keep those from the enter event.
        app->emit("sonvera://drag-drop", nlohmann::json{{"type", "over"}}.dump(), target);
        break;
    case WindowEventKind::drag_left:
        app->emit("sonvera://drag-drop", nlohmann::json{{"type", "leave"}}.dump(), target);
        break;
    case WindowEventKind::files_dropped:
        app->emit("sonvera://drag-drop", nlohmann::json{{"type", "drop"}, {"paths", event.paths}}.dump(),
                  target);
        break;
    // Other kinds send nothing to the page and go only to the handler below.
    default:
        break;
    }
    // The handler gets every kind of event, after the page's event has been emitted.
    if (window_event_handler)
        window_event_handler(label, event);
}

} // namespace desktop
