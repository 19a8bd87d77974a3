// The file-system plugin's reading commands. Every path is resolved (symbolic links followed) and must
// lie in the fs scope (the data and resource folders); files are opened for reading only.
#include "desktop/plugins.h"

#include "impl.h"

#include <fstream>
#include <mutex>

#include <sys/stat.h>

namespace desktop {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 256 * 2^20 = 268435456 bytes. It bounds both a whole-file read and a single read from an open
// file.
constexpr std::size_t max_read_bytes = 256u << 20;

// The gate for commands that take a path. Callers must go on with the returned path, not the one
// the page sent, since only the resolved one was compared with the scope.
std::expected<fs::path, std::string> scoped_path(const PluginCall & call) {
    auto it = call.args.find("path");
    if (it == call.args.end() || !it->is_string())
        return std::unexpected("invalid args `path` for command `" + call.command + "`");
    const auto path = it->get<std::string>();
    auto & context = call.app->context();
    std::error_code error;
    // Resolves links and ".." in the part that exists and keeps the rest, so a path to a missing
    // file can still be judged: "/data/x/../y" is checked as "/data/y". The two folders are
    // resolved the same way, or a link in their own paths would make the comparison fail.
    auto resolved = fs::weakly_canonical(path, error);
    auto app_data = fs::weakly_canonical(context.app_data_dir, error).string();
    auto resource = fs::weakly_canonical(context.resource_dir, error).string();
    // The raw text is tested for a leading slash because a relative path would depend on the
    // process's working directory.
    if (path.empty() || path.front() != '/' ||
        !path_in_scope(context.access.fs_allow, app_data, resource, resolved.string()))
        return std::unexpected("forbidden path: " + path);
    return resolved;
}

// Whole milliseconds since the epoch: 1 s and 500000000 ns give 1500. The nanoseconds count
// forward even before 1970, so -1 s and 500000000 ns give -500.
std::int64_t millis(const struct timespec & t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The metadata object that stat, lstat and fstat answer with. struct stat holds no birth time,
// hence the null. readonly looks at the owner's write bit alone: mode 0444 gives true, 0644 false,
// whoever runs the process.
json file_info(const struct stat & st) {
    return {{"isFile", S_ISREG(st.st_mode)},
            {"isDirectory", S_ISDIR(st.st_mode)},
            {"isSymlink", S_ISLNK(st.st_mode)},
            {"size", static_cast<std::uint64_t>(st.st_size)},
            {"mtime", millis(st.st_mtim)},
            {"atime", millis(st.st_atim)},
            {"birthtime", nullptr},
            {"readonly", (st.st_mode & S_IWUSR) == 0},
            {"fileAttributes", nullptr},
            {"dev", st.st_dev},
            {"ino", st.st_ino},
            {"mode", st.st_mode},
            {"nlink", st.st_nlink},
            {"uid", st.st_uid},
            {"gid", st.st_gid},
            {"rdev", st.st_rdev},
            {"blksize", st.st_blksize},
            {"blocks", st.st_blocks}};
}

// A file kept open between calls as a resource. The mutex guards the stream's position and state
// flags, since read runs on the pool while seek does not. The path is set before the file is
// shared and not changed after, so fstat reads it without the lock.
struct OpenFile {
    std::mutex mutex;
    std::ifstream stream;
    fs::path path;
};

// The stream's position is the only record of how far a page has read, so calls for the same
// reader must take turns on the mutex.
struct LineReader {
    std::mutex mutex;
    std::ifstream stream;
};

// Owns the monitors of one watch command; closing the resource lets go of them and so ends the
// watch.
struct Watch {
    std::vector<GObjectRef<GFileMonitor>> monitors;
};

// The size is checked before any byte is read, so a file over the limit costs no memory: 268435456
// bytes pass, one more is refused.
std::expected<std::string, std::string> read_whole(const fs::path & path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error)
        return std::unexpected("failed to open file at path: " + path.string() + " with error: " + error.message());
    if (size > max_read_bytes)
        return std::unexpected("file is too large to read: " + path.string());
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::unexpected("failed to open file at path: " + path.string());
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Work that reads files runs on the blocking pool; the answer goes back through the reply.
template <class Work> PluginCommand blocking(Work work) {
    // Wraps work so that the command returns at once and the answer follows from the pool. An
    // exception there is out of reach of the try in dispatch, so it is caught and turned into a
    // rejection here.
    return [work](PluginCall call) {
        // The App pointer is copied first because the call, which holds it too, is moved into the
        // task in the very expression that uses the App.
        auto app = call.app;
        app->spawn_blocking([work, call = std::move(call)]() mutable {
            try {
                work(call);
            } catch (const std::exception & failure) {
                if (!call.reply.answered())
                    call.reply.reject_text(failure.what());
            }
        });
    };
}

// Runs for each change a monitor reports and sends it to the page's channel, with the kind as a
// key: a new file gives "type":{"create":{"kind":"any"}}.
void on_monitor_event(GFileMonitor *, GFile * file, GFile *, GFileMonitorEvent kind, gpointer data) {
    const char * type = nullptr;
    switch (kind) {
    case G_FILE_MONITOR_EVENT_CREATED: type = "create"; break;
    case G_FILE_MONITOR_EVENT_DELETED: type = "remove"; break;
    // The hint comes after a burst of changes; the plain change events fall to the default, so
    // many small writes need not flood the page.
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED: type = "modify"; break;
    default: return;
    }
    // A GFile without a local path gives null, and then there is nothing to tell the page.
    gchar * path = g_file_get_path(file);
    if (!path)
        return;
    std::string text = path;
    g_free(path);
    // JSON text must be UTF-8, and nlohmann throws when it dumps other bytes. That exception would
    // pass through GLib's C code, so such names are dropped first.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return;
    static_cast<Channel *>(data)->send({{"type", {{type, {{"kind", "any"}}}}}, {"paths", {text}}, {"attrs", json::object()}});
}

} // namespace

Plugin fs_plugin() {
    Plugin plugin{.name = "fs", .commands = {}, .page_scripts = {}};
    auto & c = plugin.commands;
    c["exists"] = [](PluginCall call) {
        auto path = scoped_path(call);
        if (!path)
            return call.reply.reject_text(path.error());
        // The error is taken only to keep exists from throwing: a file that cannot be examined
        // counts as absent. A path outside the scope is rejected above, not answered with false.
        std::error_code error;
        call.reply.resolve(fs::exists(*path, error) ? "true" : "false");
    };
    for (auto name : {"stat", "lstat"})
        c[name] = [](PluginCall call) {
            auto path = scoped_path(call);
            if (!path)
                return call.reply.reject_text(path.error());
            struct stat st {};
            const int done = call.command.ends_with("|lstat") ? ::lstat(path->c_str(), &st) : ::stat(path->c_str(), &st);
            if (done != 0)
                return call.reply.reject_text("failed to get metadata of path: " + path->string() + " with error: " +
                                              std::strerror(errno));
            call.reply.resolve(file_info(st).dump());
        };
    c["read_dir"] = [](PluginCall call) {
        auto path = scoped_path(call);
        if (!path)
            return call.reply.reject_text(path.error());
        // If the folder cannot be opened, the iterator starts at its end, the loop does not run,
        // and the error is reported after it.
        std::error_code error;
        json entries = json::array();
        for (auto & entry : fs::directory_iterator(*path, error)) {
            auto name = entry.path().filename().string();
            if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
                continue; // a page cannot hold the name
            // A separate error keeps one bad entry from failing the whole listing: an entry that
            // vanishes meanwhile is listed with its flags false. The first two tests follow links,
            // so a link to a folder is both isDirectory and isSymlink.
            std::error_code kind;
            entries.push_back({{"name", name},
                               {"isDirectory", entry.is_directory(kind)},
                               {"isFile", entry.is_regular_file(kind)},
                               {"isSymlink", entry.is_symlink(kind)}});
        }
        if (error)
            return call.reply.reject_text("failed to read directory at path: " + path->string() + " with error: " +
                                          error.message());
        call.reply.resolve(entries.dump());
    };
    for (auto name : {"read_file", "read_text_file"})
        c[name] = blocking([](PluginCall & call) {
            auto path = scoped_path(call);
            if (!path)
                return call.reply.reject_text(path.error());
            auto bytes = read_whole(*path);
            // Both commands answer with raw bytes; the text is not checked or decoded here.
            bytes ? call.reply.resolve_binary(std::move(*bytes)) : call.reply.reject_text(bytes.error());
        });
    c["open"] = [](PluginCall call) {
        // Options that are missing or not an object ask for nothing, so the file is opened for
        // reading. A writing flag that is present but false is accepted.
        auto options = call.args.value("options", json::object());
        for (auto flag : {"write", "append", "truncate", "create", "createNew"})
            if (options.is_object() && options.value(flag, false))
                return call.reply.reject_text(std::string("the file system is read-only for the pages (") + flag + ")");
        auto path = scoped_path(call);
        if (!path)
            return call.reply.reject_text(path.error());
        auto file = std::make_shared<OpenFile>();
        file->path = *path;
        file->stream.open(*path, std::ios::binary);
        if (!file->stream)
            return call.reply.reject_text("failed to open file at path: " + path->string());
        // The answer is the resource id as a number, which the page passes back as rid to read,
        // seek and fstat.
        call.reply.resolve(std::to_string(call.app->add_resource(file)));
    };
    // The bytes read, then their count as eight big-endian bytes.
    c["read"] = blocking([](PluginCall & call) {
        auto file = call.app->resource<OpenFile>(call.args.value("rid", std::uint32_t{0}));
        if (!file)
            return call.reply.reject_text("file not found");
        // The buffer is allocated in full before reading, so the page's len is capped first.
        const auto len = std::min<std::uint64_t>(call.args.value("len", std::uint64_t{0}), max_read_bytes);
        std::string data(len, '\0');
        std::lock_guard lock(file->mutex);
        file->stream.read(data.data(), static_cast<std::streamsize>(len));
        const auto nread = static_cast<std::uint64_t>(file->stream.gcount());
        // A read that meets the end sets the eof and fail bits, and with them set later reads
        // would give nothing even if the file had grown. At the end the answer is the count alone,
        // eight zero bytes.
        file->stream.clear();
        data.resize(nread);
        // The highest byte goes first: a count of 300 gives six zero bytes, then 0x01 and 0x2c.
        // The page needs the count to come last, after data of unknown length.
        for (int shift = 56; shift >= 0; shift -= 8)
            data.push_back(static_cast<char>((nread >> shift) & 0xff));
        call.reply.resolve_binary(std::move(data));
    });
    c["seek"] = [](PluginCall call) {
        auto file = call.app->resource<OpenFile>(call.args.value("rid", std::uint32_t{0}));
        if (!file)
            return call.reply.reject_text("file not found");
        const auto offset = call.args.value("offset", std::int64_t{0});
        const int whence = call.args.value("whence", 0);
        std::lock_guard lock(file->mutex);
        file->stream.clear();
        // whence 1 counts from the current position, 2 from the end, any other value from the
        // start. In a file of 10 bytes, offset -3 with whence 2 answers 7.
        file->stream.seekg(offset, whence == 1 ? std::ios::cur : whence == 2 ? std::ios::end : std::ios::beg);
        if (!file->stream)
            return call.reply.reject_text("failed to seek");
        call.reply.resolve(std::to_string(static_cast<std::uint64_t>(file->stream.tellg())));
    };
    c["fstat"] = [](PluginCall call) {
        auto file = call.app->resource<OpenFile>(call.args.value("rid", std::uint32_t{0}));
        if (!file)
            return call.reply.reject_text("file not found");
        // The file was resolved when it was opened, so its path names it still.
        struct stat st {};
        if (::stat(file->path.c_str(), &st) != 0)
            return call.reply.reject_text(std::string("failed to get metadata: ") + std::strerror(errno));
        call.reply.resolve(file_info(st).dump());
    };
    c["read_text_file_lines"] = [](PluginCall call) {
        auto path = scoped_path(call);
        if (!path)
            return call.reply.reject_text(path.error());
        // Only opens the file; lines are read one at a time by read_text_file_lines_next, which
        // finds this reader by the id answered here.
        auto reader = std::make_shared<LineReader>();
        reader->stream.open(*path, std::ios::binary);
        if (!reader->stream)
            return call.reply.reject_text("failed to open file at path: " + path->string());
        call.reply.resolve(std::to_string(call.app->add_resource(reader)));
    };
    // The next line's bytes, then one byte: 1 once the file has no more lines.
    c["read_text_file_lines_next"] = blocking([](PluginCall & call) {
        auto reader = call.app->resource<LineReader>(call.args.value("rid", std::uint32_t{0}));
        if (!reader)
            return call.reply.reject_text("file not found");
        std::lock_guard lock(reader->mutex);
        std::string line;
        // A last line without a line break still counts as read; only the next call fails. "a\nb"
        // gives "a", "b" and then the end.
        const bool got = static_cast<bool>(std::getline(reader->stream, line));
        // getline removes the "\n" only, so a "\r\n" ending leaves a "\r" to cut off.
        if (got && line.ends_with('\r'))
            line.pop_back();
        // The closing byte tells an empty line, a lone 0, from the end of the file, a lone 1.
        line.push_back(got ? '\0' : '\1');
        call.reply.resolve_binary(std::move(line));
    });
    // Runs where dispatch calls it and not on the pool, because a GFileMonitor reports to the main
    // context of the thread that created it.
    c["watch"] = [](PluginCall call) {
        auto channel = call.app->channel(call.window_label, call.args.value("onEvent", std::string()));
        if (!channel)
            return call.reply.reject_text("invalid args `onEvent` for command `watch`");
        auto paths = call.args.value("paths", json::array());
        auto watch = std::make_shared<Watch>();
        // The signal handlers outlive this call, so they need a channel of their own on the heap.
        // Until a handler is connected this function owns it, and each early return below must
        // delete it.
        auto * sink = new Channel(*channel);
        for (auto & raw : paths) {
            // scoped_path reads the path from a call's arguments, so each entry is wrapped in a
            // call of its own. One bad entry rejects the whole command.
            PluginCall one{call.command, json{{"path", raw}}, call.window_label, call.app, call.reply};
            auto path = scoped_path(one);
            if (!path) {
                delete sink;
                return call.reply.reject_text(path.error());
            }
            GObjectRef<GFile> file(g_file_new_for_path(path->c_str()));
            GError * error = nullptr;
            GFileMonitor * monitor = g_file_monitor(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
            // No signal is connected before all monitors exist, so on failure nothing else points
            // to the sink, and the monitors made so far go with watch.
            if (!monitor) {
                std::string why = error ? error->message : "cannot watch";
                g_clear_error(&error);
                delete sink;
                return call.reply.reject_text(why);
            }
            watch->monitors.emplace_back(monitor);
        }
        // The channel lives as long as the first monitor's signal connection.
        for (std::size_t i = 0; i < watch->monitors.size(); ++i)
            g_signal_connect_data(watch->monitors[i].get(), "changed", G_CALLBACK(on_monitor_event), sink,
                                  i == 0 ? +[](gpointer data, GClosure *) { delete static_cast<Channel *>(data); }
                                         : nullptr,
                                  GConnectFlags(0));
        // Without monitors there is no connection to free the channel. The command still succeeds
        // and answers with the id of an empty watch.
        if (watch->monitors.empty())
            delete sink;
        call.reply.resolve(std::to_string(call.app->add_resource(watch)));
    };
    c["unwatch"] = [](PluginCall call) {
        const auto rid = call.args.value("rid", std::uint32_t{0});
        // The id is looked up as a Watch first, so an id that is not found as one is rejected and
        // not closed.
        if (!call.app->resource<Watch>(rid))
            return call.reply.reject_text("watcher not found");
        call.app->close_resource(rid);
        call.reply.resolve("null");
    };
    return plugin;
}

} // namespace desktop
