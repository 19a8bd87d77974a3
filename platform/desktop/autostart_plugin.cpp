// Launch at login: the XDG autostart entry "<identifier>.desktop".
#include "desktop/plugins.h"

#include <fstream>
#include <unistd.h>

namespace desktop {

// Writes, removes and looks for one desktop entry file, and offers these steps to the pages as
// plugin commands. Each step finds the file through autostart_entry_path, so its presence on disk
// is the whole record of the setting. Enabling checks the text, quotes the executable for Exec=,
// writes a temporary file beside the target and renames it into place. The commands then turn the
// outcome into a reply: JSON text on success, the error text on failure.
std::filesystem::path autostart_entry_path(const std::string & identifier) {
    const char * config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base =
        config && *config
            ? std::filesystem::path(config)
            : std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".config";
    return base / "autostart" / (identifier + ".desktop");
}

namespace {

// Exec= quoting of the freedesktop desktop-entry format: the argument in double quotes with `"`, "`", "$" and
// "\\" backslash-escaped, "%" doubled (it starts field codes), and then the value's own string escape, which
// doubles every backslash once more.
std::string exec_quoted(const std::string & path) {
    std::string quoted = "\"";
    for (char c : path) {
        // Two backslashes precede a special character, since the string escape turns the quoting
        // backslash into a pair: a$b becomes a\\$b.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += "\\\\";
        if (c == '%')
            quoted += '%';
        // The two added above and these two make four for one backslash in the path.
        if (c == '\\')
            quoted += "\\\\";
        else
            quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::expected<void, std::string> enable_autostart(const std::string & identifier,
                                                  const std::string & product_name,
                                                  const std::filesystem::path & executable) {
    // A newline in either text would end its line and start another key. The cast keeps UTF-8
    // bytes, negative where char is signed, from counting as control characters.
    for (char c : executable.string() + product_name)
        if (static_cast<unsigned char>(c) < 0x20)
            return std::unexpected(std::string("the entry cannot hold control characters"));
    auto path = autostart_entry_path(identifier);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return std::unexpected("cannot create " + path.parent_path().string() + ": " + error.message());
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << product_name
             << "\nExec=" << exec_quoted(executable.string())
             << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        // A failed open also shows here, because the stream keeps its error state through the
        // writes. The scope then closes the file before the rename.
        if (!file.flush())
            return std::unexpected("cannot write " + temporary.string());
    }
    // Both names share a directory, so the rename replaces an existing entry in one step and a
    // reader never meets a half-written one.
    std::filesystem::rename(temporary, path, error);
    if (error)
        return std::unexpected("cannot write " + path.string() + ": " + error.message());
    return {};
}

std::expected<void, std::string> disable_autostart(const std::string & identifier) {
    std::error_code error;
    // A missing file is no error for remove, so disabling twice succeeds.
    std::filesystem::remove(autostart_entry_path(identifier), error);
    if (error)
        return std::unexpected(error.message());
    return {};
}

bool autostart_enabled(const std::string & identifier) {
    std::error_code error;
    return std::filesystem::exists(autostart_entry_path(identifier), error);
}

Plugin autostart_plugin(std::string identifier, std::string product_name) {
    Plugin plugin{.name = "autostart", .commands = {}, .page_scripts = {}};
    plugin.commands["enable"] = [identifier, product_name](PluginCall call) {
        std::error_code error;
        auto done = enable_autostart(identifier, product_name,
                                     std::filesystem::read_symlink("/proc/self/exe", error));
        done ? call.reply.resolve("null") : call.reply.reject_text(done.error());
    };
    plugin.commands["disable"] = [identifier](PluginCall call) {
        auto done = disable_autostart(identifier);
        done ? call.reply.resolve("null") : call.reply.reject_text(done.error());
    };
    plugin.commands["is_enabled"] = [identifier](PluginCall call) {
        call.reply.resolve(autostart_enabled(identifier) ? "true" : "false");
    };
    return plugin;
}

} // namespace desktop
