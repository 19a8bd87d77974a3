// The path plugin: the base folders by the framework's directory numbers, resolved with the XDG folders
// of this desktop, and the plain path operations on text.
#include "desktop/plugins.h"

#include "impl.h"

#include <filesystem>

namespace desktop {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// GLib returns null when the user has no such special folder set. The returned text stays GLib's
// property, so it is copied into a path and not freed here.
std::expected<fs::path, std::string> user_dir(GUserDirectory which) {
    const char * dir = g_get_user_special_dir(which);
    if (!dir)
        return std::unexpected(std::string("unknown path"));
    return fs::path(dir);
}

// The framework's BaseDirectory numbers.
std::expected<fs::path, std::string> base_directory(const Context & context, int directory) {
    // Used below only as a folder name: with a config folder of /home/u/.config and the identifier
    // org.example.Probe, number 13 gives /home/u/.config/org.example.Probe.
    const std::string & id = context.package.identifier;
    switch (directory) {
    case 1: return user_dir(G_USER_DIRECTORY_MUSIC);
    case 2: return fs::path(g_get_user_cache_dir());
    case 3: return fs::path(g_get_user_config_dir());
    // Both numbers give the same folder, because XDG knows a single data folder per user.
    case 4:
    case 5: return fs::path(g_get_user_data_dir());
    case 6: return user_dir(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return user_dir(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return user_dir(G_USER_DIRECTORY_PICTURES);
    case 9: return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return user_dir(G_USER_DIRECTORY_VIDEOS);
    // An empty resource folder has to be an error here: joined with a piece such as "icons", it
    // would turn into a relative path that depends on the working directory.
    case 11:
        if (context.resource_dir.empty())
            return std::unexpected(std::string("unknown path"));
        return context.resource_dir;
    case 12: return fs::path(g_get_tmp_dir());
    case 13: return fs::path(g_get_user_config_dir()) / id;
    case 14:
    // A data folder set in the context replaces the XDG one for both numbers, and it is used as it
    // stands, without the identifier appended.
    case 15:
        if (!context.app_data_dir.empty())
            return context.app_data_dir;
        return fs::path(g_get_user_data_dir()) / id;
    case 16: return fs::path(g_get_user_cache_dir()) / id;
    // Going back through number 14 keeps the logs beside the data when the context names its own
    // folder: /data/app gives /data/app/logs.
    case 17: {
        auto data = base_directory(context, 14);
        if (!data)
            return data;
        return *data / "logs";
    }
    case 18: return user_dir(G_USER_DIRECTORY_DESKTOP);
    case 19: return fs::path(g_get_home_dir()) / ".local" / "bin";
    case 20: return fs::path(g_get_user_data_dir()) / "fonts";
    case 21: return fs::path(g_get_home_dir());
    // GLib falls back to the user cache folder when XDG_RUNTIME_DIR is not set, so this case has
    // no error branch.
    case 22: return fs::path(g_get_user_runtime_dir());
    case 23: return user_dir(G_USER_DIRECTORY_TEMPLATES);
    // Number 0 lands here too, which is what resolve_directory passes when the call carries no
    // directory.
    default: return std::unexpected("unknown base directory " + std::to_string(directory));
    }
}

// An absent key and a value of another type give the same error, which names both the key and the
// command.
std::expected<std::string, std::string> text_arg(const PluginCall & call, const char * key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string())
        return std::unexpected(std::string("invalid args `") + key + "` for command `" + call.command + "`");
    return it->get<std::string>();
}

// One entry that is not text refuses the whole list, so a command does not work on part of its
// input. An empty list is accepted.
std::expected<std::vector<std::string>, std::string> paths_arg(const PluginCall & call) {
    auto it = call.args.find("paths");
    if (it == call.args.end() || !it->is_array())
        return std::unexpected("invalid args `paths` for command `" + call.command + "`");
    std::vector<std::string> paths;
    for (auto & p : *it) {
        if (!p.is_string())
            return std::unexpected("invalid args `paths` for command `" + call.command + "`");
        paths.push_back(p.get<std::string>());
    }
    return paths;
}

// "." and ".." steps folded away without touching the file system; a trailing slash is dropped.
std::string normalized(const std::string & path) {
    // Folding an empty path gives an empty path, so the current folder is named explicitly.
    if (path.empty())
        return ".";
    std::string text = fs::path(path).lexically_normal().string();
    // The length test keeps the root, whose only character is the slash. For example "/a/b/../c/"
    // folds to "/a/c/" and leaves as "/a/c". Since only text is folded, "/link/.." becomes "/"
    // wherever the link points.
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text.empty() ? "." : text;
}

// A success leaves as JSON text, so a path gets its quotes and escapes from dump, while an error
// leaves as plain text.
void answer(const PluginCall & call, const std::expected<json, std::string> & value) {
    value ? call.reply.resolve(value->dump()) : call.reply.reject_text(value.error());
}

} // namespace

// The handlers reply once on each route: a failed check rejects and returns at once, so the answer
// below it is not reached as well.
Plugin path_plugin() {
    Plugin plugin{.name = "path", .commands = {}, .page_scripts = {}};
    auto & c = plugin.commands;
    c["resolve_directory"] = [](PluginCall call) {
        auto base = base_directory(call.app->context(), call.args.value("directory", 0));
        if (!base)
            return call.reply.reject_text(base.error());
        fs::path out = *base;
        // The piece is optional: when it is absent or not text, the base folder alone is the
        // answer.
        if (auto it = call.args.find("path"); it != call.args.end() && it->is_string())
            out /= it->get<std::string>();
        answer(call, json(normalized(out.string())));
    };
    c["resolve"] = [](PluginCall call) {
        auto paths = paths_arg(call);
        if (!paths)
            return call.reply.reject_text(paths.error());
        // The overload with an error code does not throw when the working directory has been
        // removed. In normal use, /home/u with the pieces "a" and "../b" gives /home/u/b.
        std::error_code error;
        fs::path out = fs::current_path(error);
        for (auto & p : *paths)
            out /= p; // an absolute piece starts afresh
        answer(call, json(normalized(out.string())));
    };
    // Starts from an empty path instead of the working directory, so relative pieces stay
    // relative: "a", "..", "b" gives "b", and an empty list gives ".".
    c["join"] = [](PluginCall call) {
        auto paths = paths_arg(call);
        if (!paths)
            return call.reply.reject_text(paths.error());
        fs::path out;
        for (auto & p : *paths)
            out /= p;
        answer(call, json(normalized(out.string())));
    };
    c["normalize"] = [](PluginCall call) {
        auto path = text_arg(call, "path");
        path ? answer(call, json(normalized(*path))) : call.reply.reject_text(path.error());
    };
    // Tests the text as given, without folding it or asking whether the path exists.
    c["is_absolute"] = [](PluginCall call) {
        auto path = text_arg(call, "path");
        path ? answer(call, json(fs::path(*path).is_absolute())) : call.reply.reject_text(path.error());
    };
    c["dirname"] = [](PluginCall call) {
        auto path = text_arg(call, "path");
        if (!path)
            return call.reply.reject_text(path.error());
        // Folding first keeps a trailing slash from counting as a step: "/a/b/" gives "/a". A bare
        // "file.txt" has an empty parent and is refused. The root needs its own test, because its
        // parent_path is the root again.
        auto parent = fs::path(normalized(*path)).parent_path();
        if (parent.empty() || normalized(*path) == "/")
            return call.reply.reject_text("Could not get parent directory of path");
        answer(call, json(parent.string()));
    };
    c["extname"] = [](PluginCall call) {
        auto path = text_arg(call, "path");
        if (!path)
            return call.reply.reject_text(path.error());
        // The extension comes with its dot, so "a.tar.gz" yields ".gz" and answers "gz". A name
        // ending in a dot yields only ".", which the length test refuses, as it does ".bashrc",
        // which has no extension.
        auto extension = fs::path(*path).extension().string();
        if (extension.size() < 2)
            return call.reply.reject_text("Could not get extension of path");
        answer(call, json(extension.substr(1)));
    };
    c["basename"] = [](PluginCall call) {
        auto path = text_arg(call, "path");
        if (!path)
            return call.reply.reject_text(path.error());
        std::string name = fs::path(normalized(*path)).filename().string();
        if (name.empty() || name == "/" || name == "..")
            return call.reply.reject_text("Could not get base name of path");
        if (auto it = call.args.find("ext"); it != call.args.end() && it->is_string()) {
            auto ext = it->get<std::string>();
            // The suffix is compared as plain text: "a.txt" loses ".txt" to give "a", but with
            // "txt" it gives "a.". The name must be longer than the suffix, so a file called
            // ".txt" is not cut down to nothing.
            if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
                name.resize(name.size() - ext.size());
        }
        answer(call, json(name));
    };
    return plugin;
}

} // namespace desktop
