/*
 * Builds small plugins for the desktop, most of them a name and a table of command handlers that
 * the page can call. A handler reads its arguments from the call and answers through its reply,
 * with JSON text on success or plain text on failure. The handlers that open a link or a folder
 * both end in one helper that starts xdg-open, and links pass the access table before that. The
 * only state kept between calls here is the listener counter of the app plugin.
 */
#include "desktop/plugins.h"

#include "impl.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <unistd.h>

namespace desktop {

namespace {

// The reply expects JSON, so plain text such as Probe must go out with quotes and escapes. The
// dump throws on text that is not valid UTF-8.
std::string json_text(const nlohmann::json & value) {
    return value.dump();
}

std::string locale_tag() {
    // This is the POSIX order of precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG.
    // An empty variable counts as unset.
    for (const char * name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char * value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string tag(value);
        // Cuts the encoding and the modifier: "de_DE.UTF-8" becomes "de_DE" here and "de-DE"
        // below. Without either mark the whole text is kept. The cut must come before the next
        // test, so that "C.UTF-8" is recognised as "C".
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag == "C" || tag == "POSIX")
            return "en-US";
        std::replace(tag.begin(), tag.end(), '_', '-');
        return tag;
    }
    return "en-US";
}

} // namespace

// Success means only that the program was started. GLib reaps the child itself because no flag
// asks it to leave that to the caller, so the exit status is not seen here.
std::expected<void, std::string> spawn_detached(const std::vector<std::string> & argv) {
    std::vector<char *> args;
    // These pointers borrow the text of argv, which outlives the call. The closing null marks the
    // end of the list for GLib.
    for (auto & arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    GError * error = nullptr;
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                             G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
        // The message belongs to the error, so it is copied before the error is freed.
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

std::expected<void, std::string> open_url(const AccessTable & access, const std::string & url) {
    // The scope is checked before anything starts. The url then travels as one argument with no
    // shell in between, so its special characters are not interpreted by one.
    if (!url_in_scope(access.opener_allow, url))
        return std::unexpected("Not allowed to open url " + url);
    return spawn_detached({"xdg-open", url});
}

Plugin page_script_plugin(std::string name, std::string script) {
    return Plugin{.name = std::move(name), .commands = {}, .page_scripts = {std::move(script)}};
}

Plugin os_plugin() {
    Plugin plugin{.name = "os", .commands = {}, .page_scripts = {}};
    plugin.commands["locale"] = [](PluginCall call) { call.reply.resolve(json_text(locale_tag())); };
    // The inner quotes are part of the answer: the reply takes JSON, and a bare word would not
    // parse.
    plugin.commands["platform"] = [](PluginCall call) { call.reply.resolve("\"linux\""); };
    plugin.commands["os_type"] = [](PluginCall call) { call.reply.resolve("\"linux\""); };
    return plugin;
}

Plugin app_plugin() {
    Plugin plugin{.name = "app", .commands = {}, .page_scripts = {}};
    plugin.commands["version"] = [](PluginCall call) {
        call.reply.resolve(json_text(call.app->context().package.version));
    };
    plugin.commands["name"] = [](PluginCall call) {
        call.reply.resolve(json_text(call.app->context().package.name));
    };
    plugin.commands["identifier"] = [](PluginCall call) {
        call.reply.resolve(json_text(call.app->context().package.identifier));
    };
    plugin.commands["framework_version"] = [](PluginCall call) { call.reply.resolve("\"1.0.0\""); };
    plugin.commands["bundle_type"] = [](PluginCall call) { call.reply.resolve("null"); };
    plugin.commands["supports_multiple_windows"] = [](PluginCall call) { call.reply.resolve("true"); };
    // Application-level events (a mobile back button) never occur on a desktop: a listener is only
    // numbered, kept and dropped.
    auto listeners = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Copies of this handler share the one counter through the pointer. It is raised before it is
    // read, so the first listener gets 1.
    plugin.commands["register_listener"] = [listeners](PluginCall call) {
        call.reply.resolve(std::to_string(++*listeners));
    };
    // Registering stored nothing but the count, so there is nothing to take out, and numbers are
    // not reused.
    plugin.commands["remove_listener"] = [](PluginCall call) { call.reply.resolve("null"); };
    return plugin;
}

Plugin opener_plugin() {
    Plugin plugin{.name = "opener", .commands = {}, .page_scripts = {}};
    plugin.commands["open_url"] = [](PluginCall call) {
        // Indexing an object by an absent key adds a null, so an absent url and one of another
        // type fail the same test.
        if (!call.args["url"].is_string())
            return call.reply.reject_text("invalid args `url` for command `open_url`");
        auto opened = open_url(call.app->context().access, call.args["url"].get<std::string>());
        if (!opened)
            return call.reply.reject_text(opened.error());
        call.reply.resolve("null");
    };
    plugin.commands["reveal_item_in_dir"] = [](PluginCall call) {
        auto path = call.args.value("path", std::string());
        // The emptiness test must come first, because front() on an empty string is undefined.
        // Relative paths are refused.
        if (path.empty() || path.front() != '/')
            return call.reply.reject_text("invalid path");
        // Opens the folder that holds the item, without selecting it: "/home/u/a.wav" opens
        // "/home/u".
        auto folder = std::filesystem::path(path).parent_path().string();
        auto opened = spawn_detached({"xdg-open", folder});
        if (!opened)
            return call.reply.reject_text(opened.error());
        call.reply.resolve("null");
    };
    return plugin;
}

Plugin updater_plugin() {
    // No update feed on Linux: checks find nothing, as when TARVO_DISABLE_UPDATER is set.
    Plugin plugin{.name = "updater", .commands = {}, .page_scripts = {}};
    plugin.commands["check"] = [](PluginCall call) { call.reply.resolve("null"); };
    for (auto name : {"download", "install", "download_and_install"})
        plugin.commands[name] = [](PluginCall call) {
            call.reply.reject_text("Updates are disabled on this system");
        };
    return plugin;
}

Plugin process_plugin() {
    Plugin plugin{.name = "process", .commands = {}, .page_scripts = {}};
    plugin.commands["exit"] = [](PluginCall call) {
        // The reply goes out before quit, which ends the main loop.
        call.reply.resolve("null");
        call.app->quit(call.args.value("code", 0));
    };
    plugin.commands["restart"] = [](PluginCall call) {
        // Re-execute this program with its own arguments.
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> argv;
        // The kernel separates the arguments with zero bytes, so splitting there keeps spaces and
        // empty arguments intact.
        for (std::string arg; std::getline(cmdline, arg, '\0');)
            argv.push_back(arg);
        std::vector<char *> args;
        // Pointers are taken only once the list is complete, because a growing vector moves its
        // strings and would leave earlier pointers dangling.
        for (auto & arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        // On success this does not return: the new image takes over the same process and no
        // destructors run. The line after it is therefore reached only on failure.
        execv("/proc/self/exe", args.data());
        call.reply.reject_text(std::string("restart failed: ") + std::strerror(errno));
    };
    return plugin;
}

Plugin clipboard_plugin() {
    Plugin plugin{.name = "clipboard-manager", .commands = {}, .page_scripts = {}};
    plugin.commands["write_text"] = [](PluginCall call) {
        auto text = call.args.value("text", std::string());
        // The length of -1 makes GTK measure the text up to its first zero byte.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
        call.reply.resolve("null");
    };
    plugin.commands["read_text"] = [](PluginCall call) {
        // GTK runs the main loop while it waits for the clipboard's owner, so other handlers may
        // run before this returns. It gives null when there is no text, which is answered as an
        // empty string.
        gchar * text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        std::string value = text ? text : "";
        g_free(text);
        call.reply.resolve(json_text(value));
    };
    return plugin;
}

Plugin macos_permissions_plugin() {
    // Linux asks for neither accessibility nor microphone access: every permission is granted.
    Plugin plugin{.name = "macos-permissions", .commands = {}, .page_scripts = {}};
    for (auto kind : {"accessibility", "camera", "full_disk_access", "input_monitoring", "microphone",
                      "screen_recording"}) {
        // The names are put together from the kind: "camera" gives check_camera_permission, which
        // answers true, and request_camera_permission, which answers null.
        plugin.commands[std::string("check_") + kind + "_permission"] = [](PluginCall call) {
            call.reply.resolve("true");
        };
        plugin.commands[std::string("request_") + kind + "_permission"] = [](PluginCall call) {
            call.reply.resolve("null");
        };
    }
    return plugin;
}

Plugin log_plugin() {
    Plugin plugin{.name = "log", .commands = {}, .page_scripts = {}};
    plugin.commands["log"] = [](PluginCall call) {
        // The message goes in as an argument and not as the format, so a percent sign in it is
        // printed as it is.
        g_message("%s", call.args.value("message", std::string()).c_str());
        call.reply.resolve("null");
    };
    return plugin;
}

} // namespace desktop
