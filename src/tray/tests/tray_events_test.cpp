/*
 * Sends menu entry ids to the tray's event handler, and drives the visibility functions directly,
 * against a fake world that records calls, emitted events and icon changes. A test sets the
 * world's fields or replaces one of the tray's sources, fires an id as a click would, and compares
 * the records. The log is kept outside the world and so outlives it, which is why tests that look
 * for a line clear it first.
 */
#include "tray_world.h"

#include <gtest/gtest.h>

namespace sonvera::systray {
namespace {

using testing::TrayWorld;

TEST(TrayEvents, EntriesReachTheirActions) {
    TrayWorld world;
    world.create_icon();
    handle_tray_menu_event(world.tray, "transcribe_file");
    handle_tray_menu_event(world.tray, "settings");
    handle_tray_menu_event(world.tray, "cancel");
    // This id and the next leave no trace: the two window calls expected below come from
    // transcribe_file and settings.
    handle_tray_menu_event(world.tray, "version");
    handle_tray_menu_event(world.tray, "model_submenu");
    handle_tray_menu_event(world.tray, "quit");
    EXPECT_EQ(world.calls,
              (std::vector<std::string>{"show_main_window", "show_main_window", "cancel", "quit"}));
    EXPECT_EQ(world.emitted, std::vector<std::string>{"transcribe-file-requested"});
}

TEST(TrayEvents, CheckForUpdatesOnlyWhenAllowed) {
    TrayWorld world;
    world.settings.update_checks_enabled = false;
    handle_tray_menu_event(world.tray, "check_updates");
    world.settings.update_checks_enabled = true;
    // The setting now allows the check, so the lock alone has to hold it back.
    world.locked = true;
    handle_tray_menu_event(world.tray, "check_updates");
    EXPECT_TRUE(world.calls.empty());
    world.locked = false;
    handle_tray_menu_event(world.tray, "check_updates");
    EXPECT_EQ(world.calls, std::vector<std::string>{"show_main_window"});
    EXPECT_EQ(world.emitted, std::vector<std::string>{"check-for-updates"});
}

TEST(TrayEvents, ModelSelection) {
    TrayWorld world;
    world.create_icon();
    world.settings.selected_model = "tiny";
    handle_tray_menu_event(world.tray, "model_select:tiny");
    EXPECT_TRUE(world.calls.empty()); // no thread for the checked model

    // Stands for a refused switch; its error text must turn up at the end of the log line.
    world.tray->sources.switch_active_model = [](const std::string &) -> Outcome {
        return std::unexpected(std::string("The model can't change while a file is transcribing"));
    };
    // Taken before the click, because the generation has to rise even when the switch fails.
    auto before = world.tray->state.generation;
    testing::clear_log();
    handle_tray_menu_event(world.tray, "model_select:base");
    // The switch goes through a thread, unlike the click on the selected model above. The log is
    // checked straight after, so this relies on the fake world finishing that work before the
    // handler returns.
    EXPECT_EQ(world.calls, std::vector<std::string>{"thread"});
    EXPECT_TRUE(testing::logged(
        "Failed to switch model via tray: The model can't change while a file is transcribing"));
    EXPECT_GT(world.tray->state.generation, before);

    std::string switched;
    world.tray->sources.switch_active_model = [&](const std::string & id) -> Outcome {
        switched = id;
        return {};
    };
    handle_tray_menu_event(world.tray, "model_select:");
    EXPECT_EQ(switched, "");
    EXPECT_TRUE(testing::logged("Model switched to  via tray."));
}

TEST(TrayEvents, UnloadModel) {
    TrayWorld world;
    // Counts the calls over all three clicks. The final value of 1 shows that both refusals happen
    // before the model's release is tried.
    int released = 0;
    world.tray->sources.release_model = [&] {
        ++released;
        return Outcome{};
    };
    testing::clear_log();
    handle_tray_menu_event(world.tray, "unload_model");
    EXPECT_TRUE(testing::logged("No model is currently loaded."));
    // Both are set so that the running transcription is the one reason left to refuse.
    world.loaded = world.transcribing = true;
    handle_tray_menu_event(world.tray, "unload_model");
    EXPECT_TRUE(testing::logged("The model can't change while a file is transcribing"));
    world.transcribing = false;
    handle_tray_menu_event(world.tray, "unload_model");
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(testing::logged("Model unloaded via tray."));
}

TEST(TrayEvents, CopyLastTranscript) {
    struct Case {
        std::expected<std::optional<LastTranscript>, std::string> latest;
        std::string copied;
        std::string log;
    };
    // The second text wins whenever it is present: in the third case it is blank, and "raw" is not
    // used in its place. What is copied keeps its spaces and line breaks, yet a text made of
    // whitespace alone, the wide space U+3000 included, counts as empty and is skipped.
    const std::vector<Case> cases = {
        {std::optional<LastTranscript>(LastTranscript{"raw", std::string("polished ")}), "polished ",
         "Copied last transcript to clipboard via tray."},
        {std::optional<LastTranscript>(LastTranscript{" raw\n", std::nullopt}), " raw\n", "via tray."},
        {std::optional<LastTranscript>(LastTranscript{"raw", std::string("")}), "",
         "Last completed transcription is empty; skipping tray copy."},
        {std::optional<LastTranscript>(LastTranscript{" \t\u3000 ", std::nullopt}), "",
         "Last completed transcription is empty; skipping tray copy."},
        {std::optional<LastTranscript>(), "",
         "No completed transcription history entries available for tray copy."},
        {std::unexpected(std::string("disk I/O error")), "",
         "Failed to fetch last completed transcription entry: disk I/O error"},
    };
    for (const auto & c : cases) {
        TrayWorld world;
        std::string copied;
        world.tray->sources.latest_completed_entry = [&] { return c.latest; };
        world.tray->sources.copy_to_clipboard = [&](const std::string & text) {
            copied = text;
            return Outcome{};
        };
        // Cleared for each case, because two cases expect the same line and the later one could
        // otherwise pass on the earlier one's log.
        testing::clear_log();
        handle_tray_menu_event(world.tray, "copy_last_transcript");
        EXPECT_EQ(copied, c.copied);
        EXPECT_TRUE(testing::logged(c.log)) << c.log;
    }
}

TEST(TrayEvents, VisibilityAndRelaunch) {
    TrayWorld world;
    // Set before the icon is made, since creation takes its visibility from this setting.
    world.settings.show_tray_icon = false;
    world.create_icon();
    EXPECT_FALSE(world.icon->visible);
    testing::clear_log();
    // Shows the icon without touching the setting, which stays off and makes the next recreate do
    // nothing.
    set_tray_visibility(*world.tray, true);
    EXPECT_TRUE(world.icon->visible);
    EXPECT_TRUE(testing::logged("Tray visibility set to: true"));

    auto sets = world.icon->visibility_sets;
    recreate_tray_icon(*world.tray); // the setting is off
    EXPECT_EQ(world.icon->visibility_sets, sets);
    world.settings.show_tray_icon = true;
    // The setting is on again, but no_tray blocks the recreate by itself.
    world.tray->sources.no_tray = true;
    recreate_tray_icon(*world.tray);
    EXPECT_EQ(world.icon->visibility_sets, sets);
    world.tray->sources.no_tray = false;
    recreate_tray_icon(*world.tray);
    // A recreate is two visibility changes on the same icon, the last of which leaves it shown.
    EXPECT_EQ(world.icon->visibility_sets, sets + 2);
    EXPECT_TRUE(world.icon->visible);
    // A refused change must end in a log line, not in an exception out of the recreate.
    world.icon->fail_visibility = true;
    recreate_tray_icon(*world.tray);
    EXPECT_TRUE(testing::logged("Failed to recreate tray icon: visibility refused"));
}

} // namespace
} // namespace sonvera::systray
