/*
 * Builds the plugin through which pages read and change JSON key-value files. "load" and
 * "get_store" open a file, register the store with the app as a resource and answer its number;
 * the other commands receive that number as "rid" and look the store up again on each call. An
 * unknown number is rejected with "store not found". Successful answers are JSON text: simple ones
 * are put together by hand, while stored values go through json::write, whose failure rejects the
 * call.
 */
#include "app/store_plugin.h"

#include "settings/key_value_store.h"
#include "json/reader.h"
#include "json/writer.h"

namespace sonvera::app {

namespace {

using settings::KeyValueStore;

// A store is a bare ".json" file name in the data folder: nothing may name a file elsewhere, nor one of
// the folder's other files (the history database, recordings, models).
std::expected<std::filesystem::path, std::string> store_path(const std::filesystem::path & folder,
                                                             const std::string & name) {
    // More than five characters means there is something before ".json". The NUL check matters
    // because C file functions stop at the first one: "a.db", NUL, ".json" passes the suffix test
    // yet would open "a.db". With slashes refused, a name cannot climb out of the folder or into a
    // subfolder.
    if (name.size() <= 5 || !name.ends_with(".json") || name.front() == '.' ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return std::unexpected("invalid store path: " + name);
    return folder / name;
}

std::shared_ptr<KeyValueStore> store_of(const desktop::PluginCall & call) {
    return call.app->resource<KeyValueStore>(call.args.value("rid", std::uint32_t{0}));
}

// A missing "key" becomes the empty string, which is then used like any other key.
std::string key_of(const desktop::PluginCall & call) {
    return call.args.value("key", std::string());
}

} // namespace

desktop::Plugin store_plugin(std::filesystem::path app_data_dir) {
    desktop::Plugin plugin{.name = "store", .commands = {}, .page_scripts = {}};
    // Serves both opening commands. The folder is copied into the lambda because the plugin
    // outlives this function, and a missing "path" becomes an empty name, which store_path
    // refuses.
    auto open = [app_data_dir](desktop::PluginCall call) {
        auto path = store_path(app_data_dir, call.args.value("path", std::string()));
        if (!path)
            return call.reply.reject_text(path.error());
        auto store = KeyValueStore::open(*path);
        if (!store)
            return call.reply.reject_text(store.error());
        call.reply.resolve(std::to_string(call.app->add_resource(*store)));
    };
    plugin.commands["load"] = open;
    plugin.commands["get_store"] = open;
    // Answers a pair of value and found flag, so that a stored null differs from a missing key:
    // [null,true] against [null,false].
    plugin.commands["get"] = [](desktop::PluginCall call) {
        auto store = store_of(call);
        if (!store)
            return call.reply.reject_text("store not found");
        auto value = store->get(key_of(call));
        std::string text = "null";
        if (value) {
            auto written = json::write(*value);
            if (!written)
                return call.reply.reject_text(written.error().to_string());
            text = *written;
        }
        call.reply.resolve("[" + text + "," + (value ? "true" : "false") + "]");
    };
    plugin.commands["has"] = [](desktop::PluginCall call) {
        auto store = store_of(call);
        if (!store)
            return call.reply.reject_text("store not found");
        call.reply.resolve(store->get(key_of(call)) ? "true" : "false");
    };
    plugin.commands["set"] = [](desktop::PluginCall call) {
        auto store = store_of(call);
        if (!store)
            return call.reply.reject_text("store not found");
        // Writing the argument out and parsing it again converts it from the framework's JSON type
        // to the application's own. A missing "value" is stored as null.
        auto value = json::parse(call.args.contains("value") ? call.args["value"].dump() : "null");
        if (!value)
            return call.reply.reject_text(value.error().to_string());
        auto saved = store->set(key_of(call), std::move(*value));
        saved ? call.reply.resolve("null") : call.reply.reject_text(saved.error());
    };
    // Every change is saved at once.
    plugin.commands["save"] = [](desktop::PluginCall call) {
        // Nothing is left to write at this point, so the command only checks that the store
        // exists.
        store_of(call) ? call.reply.resolve("null") : call.reply.reject_text("store not found");
    };
    plugin.commands["delete"] = [](desktop::PluginCall call) {
        auto store = store_of(call);
        if (!store)
            return call.reply.reject_text("store not found");
        auto erased = store->erase(key_of(call));
        // Two levels: the outer result says whether the operation worked, the inner flag is the
        // answer the page gets.
        erased ? call.reply.resolve(*erased ? "true" : "false") : call.reply.reject_text(erased.error());
    };
    // A store opened here has no defaults, so a reset empties it as a clear does.
    for (auto name : {"clear", "reset"})
        plugin.commands[name] = [](desktop::PluginCall call) {
            auto store = store_of(call);
            if (!store)
                return call.reply.reject_text("store not found");
            auto cleared = store->clear();
            cleared ? call.reply.resolve("null") : call.reply.reject_text(cleared.error());
        };
    plugin.commands["reload"] = [](desktop::PluginCall call) {
        auto store = store_of(call);
        if (!store)
            return call.reply.reject_text("store not found");
        auto loaded = store->reload();
        loaded ? call.reply.resolve("null") : call.reply.reject_text(loaded.error());
    };
    plugin.commands["length"] = [](desktop::PluginCall call) {
        auto store = store_of(call);
        store ? call.reply.resolve(std::to_string(store->entries().size()))
              : call.reply.reject_text("store not found");
    };
    // keys, values and entries: arrays in the order the keys were added.
    for (auto name : {"keys", "values", "entries"})
        plugin.commands[name] = [](desktop::PluginCall call) {
            auto store = store_of(call);
            if (!store)
                return call.reply.reject_text("store not found");
            // One handler serves three commands and tells them apart by the end of the full
            // command name, after the "|". For a store holding only a = 1, keys gives ["a"],
            // values gives [1] and entries, the remaining case, gives [["a",1]].
            const bool keys = call.command.ends_with("|keys");
            const bool values = call.command.ends_with("|values");
            json::Array listed;
            for (const auto & member : store->entries()) {
                if (keys)
                    listed.push_back(json::Value::string(member.name));
                else if (values)
                    listed.push_back(member.value);
                else
                    listed.push_back(json::Value::array({json::Value::string(member.name), member.value}));
            }
            auto written = json::write(json::Value::array(std::move(listed)));
            written ? call.reply.resolve(std::move(*written)) : call.reply.reject_text(written.error().to_string());
        };
    return plugin;
}

} // namespace sonvera::app
