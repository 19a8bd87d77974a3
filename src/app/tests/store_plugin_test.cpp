// The store plugin on a real application handle, over a real store file.
#include "app/store_plugin.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// What one command came to. It starts as a failure with an empty body, so a command that never
// replies reads as failed.
struct Answer {
    bool ok = false;
    std::string body;
};

Answer call(const desktop::Plugin & plugin, const std::shared_ptr<desktop::App> & app,
            const std::string & command, nlohmann::json args) {
    Answer answer;
    // The callback writes to the local `answer` by reference, and `call` returns as soon as the
    // handler does. The helper therefore suits only commands that reply before they return; a
    // later reply would write to a dead object.
    desktop::Reply reply([&answer](bool ok, std::string body, bool) { answer = {ok, std::move(body)}; });
    plugin.commands.at(command)(
        desktop::PluginCall{"plugin:store|" + command, std::move(args), "main", app, reply});
    return answer;
}

TEST(StorePlugin, KeepsValuesInAFileOfTheDataFolderOnly) {
    // The process id in the name keeps test runs that overlap out of each other's folder.
    auto folder = std::filesystem::temp_directory_path() / ("store-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto app = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(app) << app.error();
    auto plugin = sonvera::app::store_plugin(folder);

    auto loaded = call(plugin, *app, "load", {{"path", "settings_store.json"}});
    ASSERT_TRUE(loaded.ok) << loaded.body;
    // A successful load answers the bare resource number as text; the later calls name the store
    // by it.
    auto rid = std::stoul(loaded.body);
    // The pair is the value and whether the key is present, so a missing key differs from a stored
    // null.
    EXPECT_EQ(call(plugin, *app, "get", {{"rid", rid}, {"key", "settings"}}).body, "[null,false]");
    EXPECT_TRUE(call(plugin, *app, "set", {{"rid", rid}, {"key", "settings"}, {"value", {{"a", 1}}}}).ok);
    EXPECT_EQ(call(plugin, *app, "get", {{"rid", rid}, {"key", "settings"}}).body, "[{\"a\":1},true]");
    EXPECT_EQ(call(plugin, *app, "has", {{"rid", rid}, {"key", "settings"}}).body, "true");
    // The file is read straight after the set, with no save command between them, so the set
    // itself must have written it.
    std::ifstream file(folder / "settings_store.json");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"settings\""), std::string::npos);

    {
        // The inner scope closes the stream, so the text is on disk before the plugin is asked for
        // this file.
        std::ofstream history(folder / "history.db");
        history << "SQLite format 3";
    }
    // Each path breaks the rule in its own way: a step upwards, an absolute path, no name, a
    // subfolder, another extension, nothing before the extension, a hidden file, no extension, or
    // a suffix after it.
    for (auto path : {"../elsewhere.json", "/etc/passwd", "", "..", "a/b.json", "history.db", ".json",
                      ".hidden.json", "recordings", "settings_store.json.tmp-12"}) {
        EXPECT_FALSE(call(plugin, *app, "load", {{"path", path}}).ok) << path;
        EXPECT_FALSE(call(plugin, *app, "get_store", {{"path", path}}).ok) << path;
    }
    // A refused load must also leave the other file as it was.
    std::ifstream history(folder / "history.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(history), std::istreambuf_iterator<char>()),
              "SQLite format 3");
    EXPECT_FALSE(call(plugin, *app, "get", {{"rid", 999}, {"key", "x"}}).ok);
    std::filesystem::remove_all(folder);
}

TEST(StorePlugin, ListsDeletesClearsAndReloadsInInsertionOrder) {
    auto folder = std::filesystem::temp_directory_path() / ("store-list-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto app = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(app) << app.error();
    auto plugin = sonvera::app::store_plugin(folder);
    auto rid = std::stoul(call(plugin, *app, "load", {{"path", "lists.json"}}).body);
    // "b" goes in before "a", so a listing sorted by key would fail the checks below.
    ASSERT_TRUE(call(plugin, *app, "set", {{"rid", rid}, {"key", "b"}, {"value", 2}}).ok);
    ASSERT_TRUE(call(plugin, *app, "set", {{"rid", rid}, {"key", "a"}, {"value", "x"}}).ok);
    EXPECT_EQ(call(plugin, *app, "keys", {{"rid", rid}}).body, R"(["b","a"])");
    EXPECT_EQ(call(plugin, *app, "values", {{"rid", rid}}).body, R"([2,"x"])");
    EXPECT_EQ(call(plugin, *app, "entries", {{"rid", rid}}).body, R"([["b",2],["a","x"]])");
    EXPECT_EQ(call(plugin, *app, "length", {{"rid", rid}}).body, "2");
    EXPECT_EQ(call(plugin, *app, "delete", {{"rid", rid}, {"key", "b"}}).body, "true");
    EXPECT_EQ(call(plugin, *app, "delete", {{"rid", rid}, {"key", "b"}}).body, "false");
    // What reload reads back is what the file holds.
    EXPECT_TRUE(call(plugin, *app, "reload", {{"rid", rid}}).ok);
    // Had the delete changed only the copy in memory, "b" would be back after the reload.
    EXPECT_EQ(call(plugin, *app, "keys", {{"rid", rid}}).body, R"(["a"])");
    EXPECT_TRUE(call(plugin, *app, "clear", {{"rid", rid}}).ok);
    EXPECT_EQ(call(plugin, *app, "length", {{"rid", rid}}).body, "0");
    // Another plugin's resource number is not a store.
    EXPECT_FALSE(call(plugin, *app, "keys", {{"rid", (*app)->add_resource(std::make_shared<int>(1))}}).ok);
    std::filesystem::remove_all(folder);
}

} // namespace
