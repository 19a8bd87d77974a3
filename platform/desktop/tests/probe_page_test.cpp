// A probe page in the real WebKitGTK view exercises the bridge: commands, errors, events, channels,
// binary replies, window events and the refusal of calls from another origin.
#include "desktop/plugins.h"
#include "impl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using nlohmann::json;

// PROBE_SCRIPT is a path set by the build. A file that cannot be opened yields an empty script, so
// no report would come and the run would end by its timeout.
std::string probe_script() {
    std::ifstream file(PROBE_SCRIPT);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

desktop::Context probe_context(const std::filesystem::path & data) {
    desktop::Context context;
    context.package = {"Probe", "1.2.3", "org.example.Probe", "probe"};
    auto script = probe_script();
    // The script is captured by value because the context keeps this function after probe_context
    // has returned.
    context.assets = [script](std::string_view path) -> std::expected<desktop::Asset, std::string> {
        if (path == "/" || path == "/index.html")
            return desktop::Asset{
                "<!doctype html><html><head><script src=\"/probe.js\"></script></head><body></body></html>",
                "text/html"};
        if (path == "/probe.js")
            return desktop::Asset{script, "text/javascript"};
        return std::unexpected("asset not found: " + std::string(path));
    };
    // Commands are allowed by full name for the window labelled main. The probe plugin's forbidden
    // command is left out on purpose: the page calls it to see the refusal.
    for (auto command : {"listen", "unlisten", "emit", "emit_to"})
        context.access.allowed[std::string("plugin:event|") + command] = {"main"};
    context.access.allowed["plugin:probe|stream"] = {"main"};
    context.access.allowed["plugin:probe|bytes"] = {"main"};
    context.access.allowed["plugin:fs|read_file"] = {"main"};
    // Two patterns are given, one for the data folder itself and one for what lies below it.
    context.access.fs_allow = {"$APPDATA", "$APPDATA/**/*"};
    context.website_data_dir = data / "webview";
    context.app_data_dir = data / "app";
    return context;
}

// What one run of the page leaves behind for the tests to look at, filled in by the command
// handler, the timeout and the end of the run.
struct ProbeRun {
    json results;
    std::vector<std::string> echoed; // every argument text the echo command saw
    std::uint64_t refused = 0;
    bool timed_out = false;
};

ProbeRun run_probe() {
    ProbeRun run;
    // The process number keeps test programs that run at the same time out of each other's
    // folders.
    auto data = std::filesystem::temp_directory_path() / ("probe-" + std::to_string(getpid()));
    std::filesystem::create_directories(data / "app" / "recordings");
    std::ofstream(data / "app" / "recordings" / "inside.txt") << "inside the data folder";
    // This file lies beside the app folder, not in it, so it exists and can be read by the process
    // but is outside the allowed patterns.
    std::ofstream(data / "outside.txt") << "secret";
    auto created = desktop::App::create(probe_context(data));
    if (!created) {
        // The fatal assertions return without a value and so cannot be used in a function that
        // returns a result.
        ADD_FAILURE() << created.error();
        return run;
    }
    auto app = *created;
    desktop::Plugin probe{.name = "probe", .commands = {}, .page_scripts = {}};
    probe.commands["stream"] = [](desktop::PluginCall call) {
        auto channel = call.app->channel(call.window_label, call.args.value("onEvent", std::string()));
        if (!channel)
            return call.reply.reject_text("no channel");
        // The task outlives this call, so it takes its own copies of the channel and the reply.
        // The reply is resolved after the channel is closed.
        call.app->spawn([channel = *channel, reply = call.reply] {
            for (int i = 0; i < 3; ++i)
                channel.send(json{{"step", i}});
            channel.close();
            reply.resolve("\"streamed\"");
        });
    };
    probe.commands["bytes"] = [](desktop::PluginCall call) {
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end.
        call.reply.resolve_binary(std::string("\x00\x01\xfe\xff", 4));
    };
    // Would answer "reached" if the access check let the call through, which makes a failure easy
    // to tell from the expected error.
    probe.commands["forbidden"] = [](desktop::PluginCall call) { call.reply.resolve("\"reached\""); };
    app->register_plugin(std::move(probe));
    app->register_plugin(desktop::fs_plugin());

    // Returning true claims the command; false leaves it to be answered as not found, which the
    // test checks with no_such_command.
    app->set_command_handler([&run, app, data](desktop::Call call) {
        if (call.command == "probe_paths") {
            // The climbing path begins inside the data folder but its two ".." steps lead to
            // outside.txt, so a check of the beginning alone would accept it.
            call.reply.resolve(json{{"inside", (data / "app/recordings/inside.txt").string()},
                                    {"outside", (data / "outside.txt").string()},
                                    {"climbing", (data / "app/recordings/../../outside.txt").string()}}
                                   .dump());
            return true;
        }
        if (call.command == "echo") {
            run.echoed.push_back(call.args_json);
            call.reply.resolve(call.args_json);
            return true;
        }
        // The events are fed in directly, as a test has no real drag from another program. Their
        // order matters: the page is expected to record enter, over, drop.
        if (call.command == "window_events_please") {
            call.reply.resolve("null");
            (void)app->show_window("main");
            (void)app->focus_window("main");
            using desktop::WindowEventKind;
            app->impl().window_event("main", desktop::WindowEvent{WindowEventKind::unfocused, {}, false});
            app->impl().window_event("main",
                                     desktop::WindowEvent{WindowEventKind::drag_entered, {"/tmp/dropped one.wav"}, false});
            app->impl().window_event("main", desktop::WindowEvent{WindowEventKind::drag_over, {}, false});
            app->impl().window_event("main", desktop::WindowEvent{WindowEventKind::files_dropped,
                                                                  {"/tmp/dropped one.wav"},
                                                                  false});
            return true;
        }
        // The last step of a good run: it stores the page's results and ends the loop, so run()
        // below returns.
        if (call.command == "report") {
            run.results = json::parse(call.args_json)["results"];
            call.reply.resolve("null");
            app->quit(0);
            return true;
        }
        return false;
    });
    app->run([app, &run] {
        auto created =
            app->create_window(desktop::WindowOptions{.label = "main", .url = "/", .title = "Probe"});
        if (!created) {
            ADD_FAILURE() << created.error();
            app->quit(1);
        }
        // Ends the loop after 30 seconds if the page never reports, so a broken bridge fails the
        // tests instead of hanging them. The plus sign turns the lambda into the plain function
        // pointer GLib needs, which is why the data travels as a pair of pointers.
        g_timeout_add_seconds(
            30,
            +[](gpointer data) {
                auto & pair = *static_cast<std::pair<desktop::App *, ProbeRun *> *>(data);
                pair.second->timed_out = true;
                pair.first->quit(1);
                return G_SOURCE_REMOVE;
            },
            new std::pair<desktop::App *, ProbeRun *>(app.get(), &run));
    });
    // Read after the loop has ended, so it covers the whole run.
    run.refused = app->refused_calls();
    std::filesystem::remove_all(data);
    return run;
}

// The page runs once, on first use, and the tests share its results, so they work in whatever
// order they are run.
const ProbeRun & probe_run() {
    static ProbeRun run = run_probe();
    return run;
}

TEST(ProbePage, BridgeAnswersCommandsEventsAndChannels) {
    const auto & run = probe_run();
    ASSERT_FALSE(run.timed_out) << "the probe page never reported";
    const auto & r = run.results;
    // Checked first, since a fault noted by the page would make the comparisons below misleading.
    ASSERT_FALSE(r.contains("fault")) << r["fault"];

    EXPECT_TRUE(r["earlyBridge"].get<bool>()) << "the bridge must exist before page scripts run";
    EXPECT_EQ(r["os"]["platform"], "linux");

    EXPECT_EQ(r["unknown"], (json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    // The values cover what a round trip could spoil: a non-ASCII letter, quotes, a fraction, null
    // and nesting.
    json sent = {{"text", "h\u00e9llo \"quoted\""}, {"list", {1, 2.5, nullptr}}, {"nested", {{"a", true}}}};
    EXPECT_EQ(r["echo"], (json{{"ok", true}, {"value", sent}}));
    EXPECT_EQ(r["denied"],
              (json{{"ok", false}, {"error", "Command plugin:probe|forbidden not allowed by ACL"}}));

    EXPECT_EQ(r["listen"]["event"], "probe-event");
    EXPECT_EQ(r["listen"]["payload"], (json{{"n", 7}}));
    EXPECT_TRUE(r["listen"]["id"].is_number_integer());

    // The channel is expected to number its messages from 0, so the first is index 0 with step 0.
    // The end mark is 3, one past the last index.
    json messages = json::array();
    for (int i = 0; i < 3; ++i)
        messages.push_back({{"index", i}, {"message", {{"step", i}}}});
    EXPECT_EQ(r["channel"]["messages"], messages);
    EXPECT_EQ(r["channel"]["end"], 3);
    EXPECT_EQ(r["channelCall"], (json{{"ok", true}, {"value", "streamed"}}));
    // The bytes 00 01 fe ff come back as 0, 1, 254, 255, which shows that neither the zero nor the
    // bytes that are not UTF-8 were altered.
    EXPECT_EQ(r["bytes"], (json{{"ok", true}, {"value", {0, 1, 254, 255}}}));
}

TEST(ProbePage, LocalFilesAreServedOnlyFromTheDataFolder) {
    const auto & run = probe_run();
    ASSERT_FALSE(run.timed_out) << "the probe page never reported";
    const auto & r = run.results;
    EXPECT_EQ(r["localInside"], (json{{"ok", true}, {"value", "inside the data folder"}}));
    EXPECT_EQ(r["localOutside"]["ok"], false);
    EXPECT_EQ(r["readInside"], (json{{"ok", true}, {"value", "inside the data folder"}}));
    EXPECT_EQ(r["readOutside"]["ok"], false);
    // The text matters as well as the failure: it shows that the path was refused, and not that
    // the file could not be found.
    EXPECT_NE(r["readOutside"]["error"].get<std::string>().find("forbidden path"), std::string::npos);
    EXPECT_EQ(r["readClimbing"]["ok"], false);
}

TEST(ProbePage, WindowFocusAndFileDropReachThePage) {
    const auto & run = probe_run();
    ASSERT_FALSE(run.timed_out) << "the probe page never reported";
    EXPECT_EQ(run.results["focus"]["event"], "sonvera://focus");
    EXPECT_EQ(run.results["focus"]["payload"], true);
    EXPECT_EQ(run.results["blur"]["event"], "sonvera://blur");
    EXPECT_EQ(run.results["blur"]["payload"], false);
    EXPECT_EQ(run.results["drop"]["event"], "sonvera://drag-drop");
    // The space in the file name must arrive as it was sent.
    EXPECT_EQ(run.results["drop"]["payload"]["paths"], (json{"/tmp/dropped one.wav"}));
    EXPECT_EQ(run.results["drags"], (json{"enter", "over", "drop"}));
}

TEST(ProbePage, ForeignFramesAndNavigationAwayAreRefused) {
    const auto & run = probe_run();
    ASSERT_FALSE(run.timed_out) << "the probe page never reported";
    const auto & frame = run.results["frame"];
    // The page must still be at its own address after it tried to leave.
    EXPECT_EQ(run.results["afterNavigation"], "sonvera://localhost/");
    // The foreign frame has no bridge of its own and cannot reach its parent's either.
    EXPECT_EQ(frame["ownBridge"], "undefined");
    EXPECT_EQ(frame["parentBridge"], "blocked");
    // The refusal can be counted only if the frame managed to post a call at all, so the check
    // depends on what the page reports.
    if (frame["posted"].get<bool>()) {
        EXPECT_GE(run.refused, 1u);
    }
    // Looks at the effect, not only the counter: no arguments with the word frame may have reached
    // the echo command.
    for (auto & args : run.echoed)
        EXPECT_EQ(args.find("frame"), std::string::npos) << "a foreign call reached a command";
}

} // namespace
