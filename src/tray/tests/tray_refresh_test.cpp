/*
 * Checks how refresh requests turn into what the tray shows. sync_tray and set_tray_state build a
 * snapshot and queue at most one apply, and run_main then plays the main thread and carries it
 * out. Most cases therefore create the icon, drain the queue once to get past the first refresh,
 * change a source or make a step fail, and look at the queue, the log and the applied state.
 * Failures matter as much as successes here, because a step that failed must stay due for a later
 * refresh.
 */
#include "tray_world.h"

#include <gtest/gtest.h>

#include <thread>

namespace sonvera::systray {
namespace {

using testing::TrayWorld;

// No icon is created, so the two requests only move the counter from 0 to 2: no snapshot is kept,
// nothing is queued and nothing is logged.
TEST(TrayRefresh, BeforeTheIconOnlyAdvancesTheGeneration) {
    TrayWorld world;
    testing::clear_log();
    sync_tray(*world.tray);
    set_tray_state(*world.tray, TrayIconState::Recording);
    EXPECT_EQ(world.tray->state.generation, 2u);
    EXPECT_FALSE(world.tray->state.pending);
    EXPECT_TRUE(world.main_queue.empty());
    EXPECT_TRUE(testing::lines_since_marker().empty());
}

TEST(TrayRefresh, BurstFromManyThreadsPostsOneApplyShowingTheNewest) {
    TrayWorld world;
    world.create_icon();
    // create_tray_icon ends with a refresh of its own. Running that one now leaves the queue
    // empty, so the count below covers just this test's requests.
    world.run_main();
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] { sync_tray(*world.tray); });
    for (auto & t : threads)
        t.join();
    set_tray_state(*world.tray, TrayIconState::Recording);
    // Eleven requests, ten syncs and one state change, share a single queued apply. It reads the
    // pending snapshot when it runs, not when it was posted, and so shows the last one.
    EXPECT_EQ(world.main_queue.size(), 1u);
    world.run_main();
    EXPECT_EQ(world.applied_icon(), "resources/tray_recording.png");
    // Entry 2 tells the menus apart: "cancel" while busy, "copy_last_transcript" when idle.
    EXPECT_EQ(world.ids()[2], "cancel");
}

TEST(TrayRefresh, SlowOlderRequestIsDroppedForTheNewerOne) {
    TrayWorld world;
    world.create_icon();
    world.run_main();
    // The first request builds its snapshot while a second one, started meanwhile, publishes first.
    bool nested = false;
    world.tray->sources.model_loaded = [&] {
        // The flag stops the inner sync_tray, which calls this source again, from recursing
        // without end.
        if (!nested) {
            nested = true;
            world.settings.app_language = "de";
            sync_tray(*world.tray);
            // Changed once more after the inner request is done, so a snapshot from the outer one
            // could not carry "de" and would be noticed below.
            world.settings.app_language = "fr";
        }
        return false;
    };
    testing::clear_log();
    sync_tray(*world.tray);
    // Creating the icon took number 1, so the outer request is 2 and the inner one 3.
    EXPECT_TRUE(testing::logged("tray sync: request 2 superseded by 3"));
    EXPECT_EQ(world.tray->state.pending->menu.app_language, "de");
}

TEST(TrayRefresh, IconFollowsStateWarningAndTheme) {
    struct Case {
        TrayIconState state;
        bool blocked, light;
        std::string icon;
    };
    // The warning picture belongs to idle alone: recording while blocked keeps the plain recording
    // file. A light window selects the "_dark" files, with or without the warning.
    const Case cases[] = {
        {TrayIconState::Idle, false, false, "resources/tray_idle.png"},
        {TrayIconState::Idle, true, false, "resources/tray_idle_warning.png"},
        {TrayIconState::Recording, true, false, "resources/tray_recording.png"},
        {TrayIconState::Transcribing, false, true, "resources/tray_transcribing_dark.png"},
        {TrayIconState::Idle, true, true, "resources/tray_idle_warning_dark.png"},
        {TrayIconState::Recording, false, true, "resources/tray_recording_dark.png"},
    };
    for (const auto & c : cases) {
        TrayWorld world;
        world.blocked = c.blocked;
        world.light = c.light;
        EXPECT_EQ(build_tray_snapshot(*world.tray, c.state).icon_path, c.icon);
    }
}

TEST(TrayRefresh, ThemeSwapChangesOnlyTheIcon) {
    TrayWorld world;
    world.create_icon();
    world.run_main();
    ASSERT_EQ(world.icon->menu_sets, 1);
    world.light = true;
    testing::clear_log();
    sync_tray(*world.tray);
    world.run_main();
    // Still one menu from the first apply, since the theme is not in the part of the snapshot that
    // the menu is compared on.
    EXPECT_EQ(world.icon->menu_sets, 1);
    EXPECT_EQ(world.applied_icon(), "resources/tray_idle_dark.png");
    EXPECT_TRUE(testing::logged("tray apply: icon=resources/tray_idle_dark.png menu=unchanged busy=false"));
    testing::clear_log();
    sync_tray(*world.tray);
    world.run_main();
    // Compares the whole list, so a second request that logged anything more, or set the icon
    // again, would fail here.
    EXPECT_EQ(testing::lines_since_marker(),
              std::vector<std::string>{"tarvo_app_lib::tray|trace|tray apply: nothing changed\n"});
}

TEST(TrayRefresh, MissingIconKeepsTheOldOneAndMenuStillUpdates) {
    TrayWorld world;
    world.create_icon();
    world.run_main();
    world.missing_icons.insert("resources/tray_recording.png");
    testing::clear_log();
    set_tray_state(*world.tray, TrayIconState::Recording);
    world.run_main();
    // Two messages for one missing file: the first when the snapshot tries to load it, the second
    // when the apply finds no cached image.
    EXPECT_TRUE(testing::logged("Failed to load tray icon 'resources/tray_recording.png': No such file"));
    EXPECT_TRUE(testing::logged("Tray icon 'resources/tray_recording.png' is not loaded"));
    EXPECT_EQ(world.applied_icon(), "resources/tray_idle.png");
    EXPECT_EQ(world.ids()[2], "cancel");
    // Tried again on the next refresh that needs it; cached icons are not read twice.
    auto reads = world.loaded_icons.size();
    sync_tray(*world.tray);
    // The world counts failed reads too. A failure is not cached, so this refresh reads the file
    // again.
    EXPECT_EQ(world.loaded_icons.size(), reads + 1);
    world.missing_icons.clear();
    sync_tray(*world.tray);
    world.run_main();
    EXPECT_EQ(world.applied_icon(), "resources/tray_recording.png");
    set_tray_state(*world.tray, TrayIconState::Idle);
    // One read more for the successful retry, and none for going back to idle, whose image is
    // already cached.
    EXPECT_EQ(world.loaded_icons.size(), reads + 2);
}

TEST(TrayRefresh, FailedPostLetsTheNextRefreshPostAgain) {
    TrayWorld world;
    world.create_icon();
    world.run_main();
    world.post_fails = true;
    testing::clear_log();
    set_tray_state(*world.tray, TrayIconState::Recording);
    EXPECT_TRUE(testing::logged("Failed to dispatch tray update to the main thread: loop gone"));
    // With the flag left set, later refreshes would rely on an apply that was never queued, and
    // the tray would stop changing.
    EXPECT_FALSE(world.tray->state.apply_pending);
    world.post_fails = false;
    sync_tray(*world.tray);
    EXPECT_EQ(world.main_queue.size(), 1u);
}

TEST(TrayRefresh, FailedMenuIsRetriedAndFailedTooltipStillCounts) {
    TrayWorld world;
    world.create_icon();
    world.run_main();
    world.icon->fail_menu = true;
    world.settings.app_language = "de";
    testing::clear_log();
    sync_tray(*world.tray);
    world.run_main();
    EXPECT_TRUE(testing::logged("Failed to set tray menu: menu refused"));
    world.icon->fail_menu = false;
    world.icon->fail_tooltip = true;
    // The settings have not changed since the failed attempt. The menu is rebuilt only because
    // applied_menu still holds the older one.
    sync_tray(*world.tray);
    world.run_main();
    EXPECT_TRUE(testing::logged("Failed to set tray tooltip: tooltip refused"));
    EXPECT_EQ(world.tray->state.applied_menu->app_language, "de");
}

} // namespace
} // namespace sonvera::systray
