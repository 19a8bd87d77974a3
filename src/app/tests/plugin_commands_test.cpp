// The framework plugin commands the access table grants: each one has a handler among the plugins the
// application registers, and every window getter answers for real on a GTK window.
#include "app/context.h"
#include "app/plugins.h"
#include "impl.h"

#include <desktop/plugins.h>

#include <gtest/gtest.h>

#include <map>

namespace sonvera::app {
namespace {

// What a handler replied. ok starts as false, so a handler that never replies counts as a failure.
struct PluginAnswered {
    bool ok = false;
    std::string body;
};

// Plugins by name, the application's first and then the framework's. emplace keeps the first entry
// of a name, so a later plugin with the same name would be ignored. std::less<> allows the lookup
// by string_view below.
std::map<std::string, desktop::Plugin, std::less<>> registered() {
    std::map<std::string, desktop::Plugin, std::less<>> plugins;
    for (auto & plugin : application_plugins({"/tmp", "/tmp", "/tmp"}))
        plugins.emplace(plugin.name, std::move(plugin));
    // The framework's own.
    for (auto plugin : {desktop::event_plugin(), desktop::resources_plugin()})
        plugins.emplace(plugin.name, std::move(plugin));
    return plugins;
}

TEST(PluginCommands, EveryGrantedCommandHasAHandler) {
    const auto plugins = registered();
    std::vector<std::string> missing;
    for (const auto & [key, windows] : access_table().allowed) {
        // A key is "plugin:", the plugin's name, a bar and the command. In plugin:os|locale the
        // bar is at 9, so the name is the 2 characters from 7, os, and the command starts at 10.
        const auto bar = key.find('|');
        ASSERT_TRUE(key.starts_with("plugin:") && bar != std::string::npos) << key;
        auto plugin = plugins.find(std::string_view(key).substr(7, bar - 7));
        // Missing handlers are collected instead of ending the test at the first, so one run lists
        // them all.
        if (plugin == plugins.end() || !plugin->second.commands.contains(key.substr(bar + 1)))
            missing.push_back(key);
    }
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

TEST(PluginCommands, EveryWindowAndWebviewGetterAnswersOnARealWindow) {
    auto created = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    desktop::WindowOptions options;
    options.label = "main";
    options.title = "Getter probe";
    // The is_visible check below expects true, so the window must really be shown.
    options.visible = true;
    ASSERT_TRUE(app->create_window(options));
    const auto plugins = registered();
    // Calls a handler directly, as if from the main window, without going through the access
    // table. The reply writes into a local variable, so the handler must answer before it returns.
    // An unknown plugin or command throws from at().
    const auto call = [&](const std::string & plugin, const std::string & command, nlohmann::json args) {
        PluginAnswered answer;
        desktop::Reply reply([&answer](bool ok, std::string body, bool) { answer = {ok, std::move(body)}; });
        plugins.at(plugin).commands.at(command)(
            desktop::PluginCall{"plugin:" + plugin + "|" + command, std::move(args), "main", app, reply});
        return answer;
    };
    for (const auto & [key, windows] : access_table().allowed) {
        for (std::string plugin : {"window", "webview"}) {
            // The prefix ends with the bar, so a plugin whose name merely begins with window or
            // webview is not taken for one of these.
            const std::string prefix = "plugin:" + plugin + "|";
            if (!key.starts_with(prefix))
                continue;
            // All commands get the same arguments; x and y are there for those that ask about a
            // point. Every granted window or webview command really runs here, so granting a new
            // one also means it is called with these values.
            auto answer = call(plugin, key.substr(prefix.size()), {{"label", "main"}, {"x", 1.0}, {"y", 1.0}});
            EXPECT_TRUE(answer.ok) << key << ": " << answer.body;
            EXPECT_TRUE(nlohmann::json::accept(answer.body)) << key << ": " << answer.body;
        }
    }
    // Bodies are JSON text, so a string comes with its quotes. Without a label the command answers
    // for the calling window, main.
    EXPECT_EQ(call("window", "title", {}).body, "\"Getter probe\"");
    EXPECT_EQ(call("window", "is_visible", {}).body, "true");
    EXPECT_EQ(call("window", "get_all_windows", {}).body, "[\"main\"]");
    auto monitors = nlohmann::json::parse(call("window", "available_monitors", {}).body);
    ASSERT_EQ(monitors.size(), 1u);
    // The test needs a display with a single 1280 by 800 monitor.
    EXPECT_EQ(monitors[0]["size"], (nlohmann::json{{"width", 1280}, {"height", 800}}));
    // A label that matches no window is an error and does not fall back to the caller.
    EXPECT_FALSE(call("window", "title", {{"label", "nowhere"}}).ok);
}

TEST(PluginCommands, PathsJoinNormaliseAndResolveTheBaseFolders) {
    desktop::Context context;
    context.package = {"Sonvera", "1", "org.example.Test", ""};
    context.app_data_dir = "/data/app";
    context.resource_dir = "/opt/app";
    auto created = desktop::App::create(std::move(context));
    ASSERT_TRUE(created) << created.error();
    auto path = desktop::path_plugin();
    const auto call = [&](const std::string & command, nlohmann::json args) {
        PluginAnswered answer;
        desktop::Reply reply([&answer](bool ok, std::string body, bool) { answer = {ok, std::move(body)}; });
        // The path plugin is called directly and only reads the folders from the app's context, so
        // the paths used here need not exist.
        path.commands.at(command)(desktop::PluginCall{"plugin:path|" + command, std::move(args), "main", *created, reply});
        return answer;
    };
    // The parts join to /a/b/../c/d/, then b/.. cancels out and the trailing slash goes, leaving
    // /a/c/d.
    EXPECT_EQ(call("join", {{"paths", {"/a", "b/../c", "d/"}}}).body, "\"/a/c/d\"");
    EXPECT_EQ(call("normalize", {{"path", "/a/./b//../c"}}).body, "\"/a/c\"");
    EXPECT_EQ(call("basename", {{"path", "/a/b.wav"}, {"ext", ".wav"}}).body, "\"b\"");
    // Only what follows the last dot counts: gz, not tar.gz.
    EXPECT_EQ(call("extname", {{"path", "/a/b.tar.gz"}}).body, "\"gz\"");
    EXPECT_EQ(call("dirname", {{"path", "/a/b"}}).body, "\"/a\"");
    EXPECT_EQ(call("is_absolute", {{"path", "a/b"}}).body, "false");
    EXPECT_EQ(call("resolve_directory", {{"directory", 14}, {"path", "recordings"}}).body, "\"/data/app/recordings\"");
    // The context names no log folder; the answer is derived from the data folder.
    EXPECT_EQ(call("resolve_directory", {{"directory", 17}}).body, "\"/data/app/logs\"");
    EXPECT_EQ(call("resolve_directory", {{"directory", 11}}).body, "\"/opt/app\"");
    // An unknown directory number is an error, not an empty path.
    EXPECT_FALSE(call("resolve_directory", {{"directory", 99}}).ok);
    // The root has no parent, so dirname fails instead of returning the root again.
    EXPECT_FALSE(call("dirname", {{"path", "/"}}).ok);
}

} // namespace
} // namespace sonvera::app
