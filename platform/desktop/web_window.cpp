// Windows with a web view each: the app's asset scheme, the page bridge and the navigation guard.
#include "impl.h"

#include <libsoup/soup.h>

#include <sys/utsname.h>

namespace desktop {

namespace {

constexpr const char * scheme = "sonvera";
// Used twice in build_web_window: as the detail of the script-message-received signal and as the
// name of the registered handler. WebKit raises the signal with the handler's name as its detail,
// so the two must stay equal.
constexpr const char * message_channel = "sonveraIpc";

bool is_app_uri(std::string_view uri) {
    return uri.starts_with(app_origin() + "/");
}

// Answers a request on the app's scheme by asking the context's asset callback for the path and
// wrapping the bytes in a response with headers. Whichever way it goes, the request is finished
// once, with an error or a response; WebKit keeps the load pending until then.
void serve_asset(WebKitURISchemeRequest * request, gpointer data) {
    auto & app = *static_cast<App::Impl *>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Holds the whole address, not just the host. The bare origin is compared separately below
    // because is_app_uri insists on a slash after it.
    std::string host = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(host) && host != app_origin()) {
        GError * error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto asset = app.context.assets ? app.context.assets(path)
                                    : std::expected<Asset, std::string>(std::unexpected("no assets"));
    if (!asset) {
        GError * error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the data, which is needed because WebKit may read the stream after this
    // function has returned and the asset is gone. The stream holds its own reference, so ours can
    // be dropped at once.
    auto * bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
    auto * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // An empty policy means that no such header is sent at all.
    if (!app.context.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    app.context.content_security_policy.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin().c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Passing the text through "%s" keeps percent signs in a path from being read as format
// directives. The request does not take the error over, so it is freed here.
void fail_request(WebKitURISchemeRequest * request, const std::string & text) {
    GError * error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Goes by the ending of the name alone, lower-cased first, so A.WAV gives audio/wav; the content
// is not looked at. The cast to unsigned char is needed because tolower is undefined for negative
// char values, which bytes outside ASCII can have.
std::string local_file_type(const std::filesystem::path & path) {
    auto extension = path.extension().string();
    for (auto & c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".wav")
        return "audio/wav";
    if (extension == ".mp3")
        return "audio/mpeg";
    if (extension == ".ogg" || extension == ".opus")
        return "audio/ogg";
    if (extension == ".flac")
        return "audio/flac";
    if (extension == ".m4a")
        return "audio/mp4";
    if (extension == ".png")
        return "image/png";
    return "application/octet-stream";
}

// Local files by path ("asset://localhost/<encoded path>"), for the recordings the history page plays.
// Only files inside the fs scope (the app's data and resource folders) are served.
void serve_local_file(WebKitURISchemeRequest * request, gpointer data) {
    auto & app = *static_cast<App::Impl *>(data);
    const char * raw = webkit_uri_scheme_request_get_path(request);
    // Decoding comes before the scope check, so an encoded ".." or slash is judged as the path it
    // turns into. The result is null for a malformed escape or an encoded zero byte.
    gchar * decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
    if (!decoded)
        return fail_request(request, "invalid local file address");
    std::string text(decoded);
    g_free(decoded);
    // The address path begins with a slash of its own, so an encoded absolute path decodes with
    // two: /%2Fhome%2Fu%2Fa.wav becomes //home/u/a.wav, which is cut back to /home/u/a.wav.
    while (text.starts_with("//"))
        text.erase(0, 1);
    std::error_code error;
    // Links and ".." are resolved in the request and in both folders before they are compared, so
    // a link inside the data folder is judged by where it leads. The weak form accepts names that
    // do not exist, which leaves a file that is not there to the open below.
    auto resolved = std::filesystem::weakly_canonical(text, error);
    auto app_data = std::filesystem::weakly_canonical(app.context.app_data_dir, error).string();
    auto resource = std::filesystem::weakly_canonical(app.context.resource_dir, error).string();
    if (error || !path_in_scope(app.context.access.fs_allow, app_data, resource, resolved.string()))
        return fail_request(request, "forbidden path: " + text);
    // Opens the resolved path that was checked, not the text that was asked for.
    GObjectRef<GFile> file(g_file_new_for_path(resolved.c_str()));
    GError * read_error = nullptr;
    GObjectRef<GFileInputStream> stream(g_file_read(file.get(), nullptr, &read_error));
    if (!stream.get()) {
        std::string message = read_error ? read_error->message : "cannot read";
        if (read_error)
            g_error_free(read_error);
        return fail_request(request, message);
    }
    // If the size cannot be read, -1 tells WebKit that the length is unknown, and the stream is
    // served all the same.
    auto size = std::filesystem::file_size(resolved, error);
    GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), error ? -1 : static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_content_type(response.get(), local_file_type(resolved).c_str());
    auto * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin().c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Builds the JSON text that build_web_window hands to the bridge script. The architecture is what
// the running kernel reports, such as x86_64; the other two values are fixed.
std::string os_facts() {
    utsname name{};
    uname(&name);
    return nlohmann::json{{"platform", "linux"}, {"type", "linux"}, {"arch", std::string(name.machine)}}
        .dump();
}

// The user data of the signal handlers. It names the window by label instead of pointer, so a
// handler that needs the window looks it up again and has to cope with finding none. The app
// pointer is not owned and must stay valid as long as the connection does.
struct WindowSignals {
    App::Impl * app;
    std::string label;
};

// Entry point for calls from a page: checks the sender, then passes the text on to dispatch. The
// window's label comes from the connection and not from the message, so a page cannot speak for
// another window. Refused messages are counted and get no answer.
void on_script_message(WebKitUserContentManager *, WebKitJavascriptResult * result, gpointer data) {
    auto & signals = *static_cast<WindowSignals *>(data);
    auto * window = signals.app->find(signals.label);
    JSCValue * value = webkit_javascript_result_get_js_value(result);
    // Only our own top-level page may call; the token proves the message came from the bridge script,
    // which is never installed in frames or foreign pages.
    const char * uri = window ? webkit_web_view_get_uri(window->view) : nullptr;
    // The order counts: the address is null while nothing is loaded, and is_app_uri cannot be
    // given a null pointer.
    if (!window || !uri || !is_app_uri(uri) || !jsc_value_is_string(value)) {
        ++signals.app->refused;
        return;
    }
    char * text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    signals.app->dispatch(signals.label, message);
}

// Goes through the opener plugin's own open_url command, so links take the same path as calls to
// that command. Without the plugin, the command or a live app nothing happens. The reply discards
// the outcome, since no page is waiting for it.
void open_externally(App::Impl & app, const std::string & uri) {
    auto opener = app.plugins.find("opener");
    auto self = app.self.lock();
    if (opener == app.plugins.end() || !self)
        return;
    auto open = opener->second.commands.find("open_url");
    if (open == opener->second.commands.end())
        return;
    open->second(PluginCall{"plugin:opener|open_url", nlohmann::json{{"url", uri}}, "", self,
                            Reply([](bool, std::string, bool) {})});
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision * decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto & signals = *static_cast<WindowSignals *>(data);
    // Response decisions are objects of another class, so they must leave before the cast to a
    // navigation decision below. FALSE hands them to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto * action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto * request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Away from our pages: links the user follows go to the system's opener, nothing else loads.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action))
        open_externally(*signals.app, uri);
    return TRUE;
}

// TRUE keeps GTK from destroying the window, so a close request is just an event for the app to
// act on. With no event handler set the window is hidden instead, and its page lives on.
gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
    auto & signals = *static_cast<WindowSignals *>(data);
    if (!signals.app->window_event_handler) {
        if (auto * window = signals.app->find(signals.label))
            gtk_widget_hide(GTK_WIDGET(window->window));
        return TRUE;
    }
    signals.app->window_event(signals.label, WindowEvent{WindowEventKind::close_requested, {}, false});
    return TRUE;
}

// FALSE lets GTK carry on with its own focus handling; the same goes for the next two handlers.
gboolean on_focus_in(GtkWidget *, GdkEvent *, gpointer data) {
    auto & signals = *static_cast<WindowSignals *>(data);
    signals.app->window_event(signals.label, WindowEvent{WindowEventKind::focused, {}, false});
    return FALSE;
}

gboolean on_focus_out(GtkWidget *, GdkEvent *, gpointer data) {
    auto & signals = *static_cast<WindowSignals *>(data);
    signals.app->window_event(signals.label, WindowEvent{WindowEventKind::unfocused, {}, false});
    return FALSE;
}

gboolean on_window_state(GtkWidget *, GdkEventWindowState * event, gpointer data) {
    auto & signals = *static_cast<WindowSignals *>(data);
    // Taken from the full new state, so the flag is also right when some other state bit changed.
    // The window plugin's is_minimized command reads it.
    if (auto * window = signals.app->find(signals.label))
        window->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// The settings object is shared by the whole process, and build_web_window connects this once per
// window, so a change is reported under each window's own label.
void on_theme(GObject *, GParamSpec *, gpointer data) {
    auto & signals = *static_cast<WindowSignals *>(data);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    signals.app->window_event(signals.label, WindowEvent{WindowEventKind::theme_changed, {}, dark != FALSE});
}

// GLib calls this when the connection's closure goes away, which makes the connection the sole
// owner of its WindowSignals.
void free_signals(gpointer data, GClosure *) {
    delete static_cast<WindowSignals *>(data);
}

// A WebDriver session drives the main window's own view; it never opens windows of its own.
WebKitWebView * on_automation_view(WebKitAutomationSession *, gpointer data) {
    WebWindow * main = static_cast<App::Impl *>(data)->find("main");
    return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession * session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

} // namespace

// Sets up the storage folders and the two address schemes for the context that build_web_window
// takes from app.web_context. The scheme handlers receive the app as a bare pointer, so it has to
// outlive the context.
GObjectRef<WebKitWebContext> build_web_context(App::Impl & app) {
    auto data_dir = app.context.website_data_dir.string();
    auto cache_dir = (app.context.website_data_dir / "cache").string();
    // Null leaves the choice of folder to WebKit. The cache line tests data_dir as well, because
    // cache_dir is never empty: without a data folder it would be the relative path "cache".
    GObjectRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
        data_dir.empty() ? nullptr : cache_dir.c_str(), nullptr));
    GObjectRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
    auto * security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_web_context_register_uri_scheme(context.get(), scheme, serve_asset, &app, nullptr);
    // Marked as secure, these addresses are not blocked as mixed content. The CORS mark lets a
    // page on the app's scheme fetch from this other one, which works together with the
    // Access-Control-Allow-Origin header set in serve_local_file.
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
    webkit_web_context_register_uri_scheme(context.get(), "asset", serve_local_file, &app, nullptr);
    // Test builds may let WebKitWebDriver drive the real window; the product never sets this.
    if (const char * automation = std::getenv("SONVERA_WEBKIT_AUTOMATION");
        automation && std::string(automation) == "1") {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), &app);
    }
    return context;
}

// The steps build on each other: scripts and message handler are in place before the view exists,
// and the signals are connected before the page loads, so the first message and the first
// navigation are already covered. Both error returns come before a view or GTK window has been
// made.
std::expected<std::unique_ptr<WebWindow>, std::string> build_web_window(App::Impl & app,
                                                                        const WindowOptions & options) {
    // The path is appended straight to the origin, so without the leading slash a value such as
    // ".other/x" would extend the host name instead.
    if (!options.url.starts_with("/"))
        return std::unexpected("a window page must be one of the app's paths");
    auto window = std::make_unique<WebWindow>();
    window->label = options.label;
    window->content = GObjectRef<WebKitUserContentManager>(webkit_user_content_manager_new());
    auto * content = window->content.get();

    // The bridge heads the list, ahead of the app's page scripts. Injection at document start puts
    // them before the page's own scripts.
    std::vector<std::string> scripts{bridge_script(app.bridge_token, os_facts())};
    for (auto & script : app.page_scripts())
        scripts.push_back(script);
    for (auto & source : scripts) {
        auto * script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // Allocates a separate WindowSignals for each connection, since free_signals deletes it with
    // that connection; a shared one would be deleted twice.
    auto connect = [&](gpointer instance, const char * signal, GCallback callback) {
        g_signal_connect_data(instance, signal, callback, new WindowSignals{&app, options.label},
                              free_signals, GConnectFlags(0));
    };
    // Connected before the name is registered, so no message can arrive unheard. Registering fails
    // if the name is already taken on this content manager.
    connect(content, (std::string("script-message-received::") + message_channel).c_str(),
            G_CALLBACK(on_script_message));
    if (!webkit_user_content_manager_register_script_message_handler(content, message_channel))
        return std::unexpected("cannot register the page bridge");

    // The same test as in build_web_context: the context must allow automation for a view marked
    // this way to be driven.
    const char * automation = std::getenv("SONVERA_WEBKIT_AUTOMATION");
    const gboolean automated = automation && std::string(automation) == "1";
    // Our views show only our own pages, whose players start once their recording is fetched, after the
    // click that asked for it: sound may start without a gesture of its own.
    GObjectRef<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    // These properties can be set at construction only, so they are passed here and not through
    // setters afterwards.
    window->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context.get(), "user-content-manager", content,
        "is-controlled-by-automation", automated, "website-policies", policies.get(), nullptr));
    auto * settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window->window, options.title.c_str());
    gtk_window_set_default_size(window->window, options.width, options.height);
    gtk_window_set_resizable(window->window, options.resizable);
    // One given minimum is enough to set the hint; the other side is then passed on as it stands.
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = options.min_width;
        geometry.min_height = options.min_height;
        gtk_window_set_geometry_hints(window->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

    connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy));
    watch_file_drags(app, options.label, window->view);
    connect(window->window, "delete-event", G_CALLBACK(on_delete));
    connect(window->window, "focus-in-event", G_CALLBACK(on_focus_in));
    connect(window->window, "focus-out-event", G_CALLBACK(on_focus_out));
    connect(window->window, "window-state-event", G_CALLBACK(on_window_state));
    connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme));

    auto url = app_origin() + options.url;
    webkit_web_view_load_uri(window->view, url.c_str());
    // A hidden window is still realized, which creates its GdkWindow without showing it, so the
    // window plugin can read a position and state from it.
    if (options.visible)
        gtk_widget_show_all(GTK_WIDGET(window->window));
    else
        gtk_widget_realize(GTK_WIDGET(window->window));
    return window;
}

} // namespace desktop
