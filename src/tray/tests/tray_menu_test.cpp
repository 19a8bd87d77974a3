/*
 * Checks how the tray menu is built from plain data, and how the snapshot step picks and sorts the
 * models that go into it. The menu tests start from one idle part, change a few fields, build
 * again and compare entry ids, labels, states or the tooltip. Each build returns a new menu, so
 * entries have to be looked up again after it.
 */
#include "tray_world.h"

#include <gtest/gtest.h>

namespace sonvera::systray {
namespace {

using ::tray::find_entry;
using Ids = std::vector<std::string>;

Ids ids_of(const BuiltMenu & built) {
    Ids out;
    // Separators come out as "-", so the expected lists pin the grouping as well as the order.
    for (auto & entry : built.entries)
        out.push_back(entry.kind == ::tray::MenuEntry::Kind::separator ? "-" : entry.id);
    return out;
}

TrayMenuPart idle_part() {
    TrayMenuPart part;
    part.models = {{"base", "Base"}, {"tiny", "Tiny"}};
    part.selected_model = "tiny";
    return part;
}

TEST(TrayMenu, OrdersForIdleBusyWarningAndLock) {
    auto part = idle_part();
    EXPECT_EQ(ids_of(build_tray_menu(part, false)),
              (Ids{"version", "-", "copy_last_transcript", "transcribe_file", "-", "model_submenu",
                   "unload_model", "-", "settings", "check_updates", "-", "quit"}));
    // Being busy puts a cancel group after the version and takes out both model entries.
    part.busy = true;
    EXPECT_EQ(ids_of(build_tray_menu(part, false)),
              (Ids{"version", "-", "cancel", "-", "copy_last_transcript", "transcribe_file", "-", "settings",
                   "check_updates", "-", "quit"}));
    part.busy = false;
    part.secure_input_warning = true;
    // The second argument drops check_updates, while the warning gets its own group after the
    // version and changes the tooltip.
    auto warned = build_tray_menu(part, true);
    EXPECT_EQ(ids_of(warned),
              (Ids{"version", "-", "secure_input_warning", "-", "copy_last_transcript", "transcribe_file",
                   "-", "model_submenu", "unload_model", "-", "settings", "-", "quit"}));
    EXPECT_EQ(warned.tooltip, "Sonvera v1.0.2 — ⚠ Shortcuts blocked by Secure Input");
    EXPECT_EQ(build_tray_menu(idle_part(), false).tooltip, "Sonvera v1.0.2");
}

TEST(TrayMenu, EntriesCarryLabelsStatesAndChecks) {
    auto part = idle_part();
    part.app_language = "de";
    part.update_checks_enabled = false;
    auto built = build_tray_menu(part, false);
    EXPECT_EQ(find_entry(built.entries, "settings")->text, "Einstellungen...");
    EXPECT_EQ(find_entry(built.entries, "settings")->accelerator, "Cmd+,");
    EXPECT_EQ(find_entry(built.entries, "quit")->text, "Beenden");
    EXPECT_FALSE(find_entry(built.entries, "version")->enabled);
    EXPECT_FALSE(find_entry(built.entries, "check_updates")->enabled);
    EXPECT_FALSE(find_entry(built.entries, "unload_model")->enabled); // no model loaded
    auto * submenu = find_entry(built.entries, "model_submenu");
    // The submenu is titled with the name of the selected model, matched by its id.
    EXPECT_EQ(submenu->text, "Tiny");
    ASSERT_EQ(submenu->children.size(), 2u);
    EXPECT_FALSE(submenu->children[0].checked);
    EXPECT_TRUE(submenu->children[1].checked);
    EXPECT_EQ(submenu->children[1].id, "model_select:tiny");

    // No model has this id, so the title falls back to the translated general word and no child is
    // checked.
    part.selected_model = "gone";
    part.file_transcribing = true;
    // With a model loaded, the file transcription is the one reason left for unload_model to be
    // disabled.
    part.model_loaded = true;
    built = build_tray_menu(part, false);
    // The assignment above replaced the entries that the old pointer led into, so it must be
    // fetched again before use.
    submenu = find_entry(built.entries, "model_submenu");
    EXPECT_EQ(submenu->text, "Modell");
    EXPECT_FALSE(submenu->enabled);
    EXPECT_FALSE(find_entry(built.entries, "unload_model")->enabled);
    for (auto & child : submenu->children)
        EXPECT_FALSE(child.checked);

    part.models.clear();
    built = build_tray_menu(part, false);
    // With no models the submenu entry itself stays in the menu, just without children.
    EXPECT_TRUE(find_entry(built.entries, "model_submenu")->children.empty());
}

TEST(TrayMenu, SnapshotKeepsDownloadedModelsSortedByName) {
    testing::TrayWorld world;
    // The entry whose flag is false must drop out of the snapshot.
    world.models = {{"c", "Whisper", true},
                    {"a", "Base", true},
                    {"x", "Skipped", false},
                    {"b", "Base", true},
                    {"d", "Ba", true}};
    auto snapshot = build_tray_snapshot(*world.tray, TrayIconState::Idle);
    std::vector<std::string> order;
    for (auto & model : snapshot.menu.models)
        order.push_back(model.id);
    // "Ba" sorts before "Base", being its prefix. The two models named "Base" come out as a, b,
    // which is both their list order and their id order.
    EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b", "c"}));
}

} // namespace
} // namespace sonvera::systray
