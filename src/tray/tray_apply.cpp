// The main-thread half of a refresh: swap the icon when its file changed, rebuild the menu and tooltip
// when the menu part changed, and remember what was applied.
#include "tray/tray_state.h"

#include "commands/settings_table/log.h"
#include "tray_i18n/tray_strings.h"

#include <chrono>

namespace sonvera::systray {

namespace {

using ::tray::MenuEntry;
using Kind = ::tray::MenuEntry::Kind;

// The id is what handle_tray_menu_event receives when the entry is picked, so the two must agree
// on its spelling.
MenuEntry item(std::string id, std::string text, bool enabled = true, std::string accelerator = {}) {
    return MenuEntry{.kind = Kind::item,
                     .id = std::move(id),
                     .text = std::move(text),
                     .enabled = enabled,
                     .checked = false,
                     .accelerator = std::move(accelerator),
                     .children = {}};
}

MenuEntry separator() {
    MenuEntry entry;
    entry.kind = Kind::separator;
    return entry;
}

} // namespace

// Depends only on its arguments and the label tables, and touches no tray state. Entries for both
// menus are prepared first, one of two layouts is chosen by busy, and then the update entry may be
// taken out and the warning put in.
BuiltMenu build_tray_menu(const TrayMenuPart & menu, bool update_checks_locked) {
    const auto labels = tray_i18n::tray_strings_for_locale(menu.app_language);
    const std::string version(TRAY_VERSION_LABEL);
    auto copy = item("copy_last_transcript", labels.copy_last_transcript);
    auto transcribe = item("transcribe_file", labels.transcribe_file);
    auto settings = item("settings", labels.settings, true, "Cmd+,");
    auto updates = item("check_updates", labels.check_updates, menu.update_checks_enabled);
    auto quit = item("quit", labels.quit, true, "Cmd+Q");

    std::vector<MenuEntry> entries;
    // While busy there is a cancel entry and no way to pick or unload a model.
    if (menu.busy) {
        entries = {item("version", version, false),
                   separator(),
                   item("cancel", labels.cancel),
                   separator(),
                   copy,
                   transcribe,
                   separator(),
                   settings,
                   updates,
                   separator(),
                   quit};
    } else {
        // The submenu carries the name of the selected model. If its id is not in the list, for
        // example because nothing is selected, the general label stays.
        std::string title = labels.model;
        MenuEntry submenu{.kind = Kind::submenu,
                          .id = "model_submenu",
                          .text = {},
                          .enabled = !menu.file_transcribing,
                          .checked = false,
                          .accelerator = {},
                          .children = {}};
        for (const auto & model : menu.models) {
            if (model.id == menu.selected_model)
                title = model.name;
            // The handler cuts the prefix off again: picking "model_select:base" asks for model
            // "base".
            submenu.children.push_back(MenuEntry{.kind = Kind::check,
                                                 .id = "model_select:" + model.id,
                                                 .text = model.name,
                                                 .enabled = true,
                                                 .checked = model.id == menu.selected_model,
                                                 .accelerator = {},
                                                 .children = {}});
        }
        submenu.text = title;
        entries = {item("version", version, false),
                   separator(),
                   copy,
                   transcribe,
                   separator(),
                   std::move(submenu),
                   item("unload_model", labels.unload_model, menu.model_loaded && !menu.file_transcribing),
                   separator(),
                   settings,
                   updates,
                   separator(),
                   quit};
    }
    // Lock removes the entry, while update_checks_enabled being false only greys it out.
    if (update_checks_locked)
        std::erase_if(entries, [](const MenuEntry & entry) { return entry.id == "check_updates"; });
    std::string tooltip = version;
    if (menu.secure_input_warning) {
        // A language without this text falls back to the English one, so the entry and tooltip do
        // not take an empty translation.
        std::string warning = labels.secure_input_warning.empty()
                                  ? tray_i18n::tray_strings_for_locale("en").secure_input_warning
                                  : labels.secure_input_warning;
        // Position 2 is right after the version and its separator, which both layouts share and
        // the erase above leaves in place. An idle menu then reads version, separator, warning,
        // separator, copy_last_transcript.
        entries.insert(entries.begin() + 2, item("secure_input_warning", warning));
        entries.insert(entries.begin() + 3, separator());
        tooltip = version + " — " + warning;
    }
    return {std::move(entries), std::move(tooltip)};
}

// Runs on the main thread in three steps: copy what is wanted under the lock, change the icon and
// menu without it, then lock again to record what worked. The status icon calls and log messages
// of the middle step thus do not hold up threads that publish a new snapshot.
void apply_tray_menu(Tray & tray) {
    if (!tray.has_icon.load() || !tray.icon)
        return;
    const auto started = std::chrono::steady_clock::now();
    TrayMenuPart menu;
    std::string icon_path;
    bool icon_changed = false, menu_changed = false;
    std::optional<::tray::Image> image;
    {
        auto lock = lock_tray_state(tray.state);
        // Cleared under the same lock that reads pending. A snapshot published earlier is picked
        // up here, and a request that comes later finds the flag down and posts an apply of its
        // own.
        tray.state.apply_pending = false;
        if (!tray.state.pending)
            return;
        menu = tray.state.pending->menu;
        icon_path = tray.state.pending->icon_path;
        // Nothing is recorded as applied before the first run, and an empty value differs from
        // every path, so that run sets the icon.
        icon_changed = tray.state.applied_icon_path != icon_path;
        menu_changed = tray.state.applied_menu != menu;
        if (!icon_changed && !menu_changed) {
            commands::target_log(tray_target).trace("tray apply: nothing changed");
            return;
        }
        // Copied out, because the cache belongs to the locked state and the image is used after
        // the lock is gone.
        if (auto found = tray.state.icon_cache.find(icon_path); found != tray.state.icon_cache.end())
            image = found->second;
    }
    auto & log = commands::target_log(tray_target);
    bool icon_applied = false, menu_applied = false;
    if (icon_changed) {
        // Without an image the old icon stays and icon_applied stays false, but the menu below is
        // still handled.
        if (!image) {
            log.error("Tray icon '{}' is not loaded", icon_path);
        } else if (auto done = tray.icon->set_icon(*image); !done) {
            log.error("Failed to update tray icon '{}': {}", icon_path, done.error());
        } else {
            icon_applied = true;
        }
    }
    if (menu_changed) {
        // The lock is asked for at build time and is not part of the compared menu, so it counts
        // as it stands at this rebuild.
        auto built = build_tray_menu(menu, tray.sources.update_checks_locked());
        if (auto done = tray.icon->set_menu(built.entries); !done) {
            log.error("Failed to set tray menu: {}", done.error());
        } else {
            // Set before the tooltip is tried: a refused tooltip is logged but does not cause
            // another rebuild.
            menu_applied = true;
            if (auto tip = tray.icon->set_tooltip(built.tooltip); !tip)
                log.error("Failed to set tray tooltip: {}", tip.error());
        }
    }
    {
        auto lock = lock_tray_state(tray.state);
        // Only a part that went through is recorded. One that failed keeps its old value, still
        // differs at the next refresh and is tried again then.
        if (icon_applied)
            tray.state.applied_icon_path = icon_path;
        if (menu_applied)
            tray.state.applied_menu = menu;
    }
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    // Names what was due for change, so the icon path also appears when setting it failed; the
    // errors above tell the difference.
    log.debug("tray apply: icon={} menu={} busy={} took={:.3f}ms", icon_changed ? icon_path : "unchanged",
              menu_changed ? "rebuilt" : "unchanged", menu.busy ? "true" : "false", took.count());
}

} // namespace sonvera::systray
