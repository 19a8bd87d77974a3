/*
 * Answers the pages' commands for tray items. "new" builds an item, hands it to the application as
 * a resource and replies with its number and id; later commands reach it by that number, or by the
 * id through a registry kept as application state. The menu is a tree shared with the menu plugin:
 * it is copied into the icon's entries for display, while clicks go back to the tree itself. After
 * a change to the tree, the copy is renewed only by another "set_menu".
 */
#include "app/tray_plugin.h"

#include <desktop/image.h>
#include <desktop/menu_model.h>
#include <tray/status_icon.h>

#include <map>
#include <mutex>

namespace sonvera::app {

namespace {

using nlohmann::json;

// One menu-bar item a page made, with the menu it shows and the channel its clicks go to.
struct PageTray {
    std::string id;
    // Null until the icon has been made. The item becomes a resource only after that, so commands
    // that find it may use the icon unchecked.
    std::unique_ptr<::tray::StatusIcon> icon;
    // Null when the item has no menu. Holding the tree here keeps it alive for the clicks.
    std::shared_ptr<desktop::MenuNode> menu;
};

// The page trays by id; the main thread makes and removes them.
struct PageTrays {
    // Guards both the map and the counter below.
    std::mutex mutex;
    std::map<std::string, std::uint32_t> rids;
    // Used for items without an id of their own: the first becomes "tray-1", the next "tray-2". It
    // is not turned back when making the item fails later.
    std::uint32_t next = 1;
};

// The first call creates the registry and later ones share it, so ids are unique across the whole
// application.
std::shared_ptr<PageTrays> trays_of(desktop::App & app) {
    if (auto existing = app.state<PageTrays>())
        return existing;
    return app.manage(std::make_shared<PageTrays>());
}

::tray::Image image_of(desktop::App & app, const json & reference) {
    ::tray::Image image{1, 1, {0, 0, 0, 0}};
    // Only an unsigned number that names an image is used. A path, a null or a number with no
    // image behind it leaves the single transparent pixel.
    if (reference.is_number_unsigned())
        if (auto made = app.resource<desktop::RgbaImage>(reference.get<std::uint32_t>()))
            image = {made->width, made->height, made->rgba};
    return image;
}

// Takes no lock itself, because it calls itself for submenus; apply_menu holds the menu lock
// around the whole walk.
std::vector<::tray::MenuEntry> entries_of(const desktop::MenuNode & node) {
    std::vector<::tray::MenuEntry> entries;
    for (auto & child : node.children) {
        ::tray::MenuEntry entry;
        entry.id = child->id;
        entry.text = child->text;
        entry.enabled = child->enabled;
        entry.checked = child->checked;
        entry.accelerator = child->accelerator;
        // Kinds not named here, including predefined items other than the separator, keep the
        // entry's default kind.
        if (child->kind == desktop::MenuNode::Kind::check)
            entry.kind = ::tray::MenuEntry::Kind::check;
        else if (child->kind == desktop::MenuNode::Kind::submenu) {
            entry.kind = ::tray::MenuEntry::Kind::submenu;
            entry.children = entries_of(*child);
        } else if (child->kind == desktop::MenuNode::Kind::predefined && child->predefined == "Separator")
            entry.kind = ::tray::MenuEntry::Kind::separator;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::shared_ptr<desktop::MenuNode> menu_of(desktop::App & app, const json & reference) {
    // The reference is an array that starts with the resource number: [7] looks up tree 7, while
    // null, {} and [] mean no menu.
    if (!reference.is_array() || reference.empty() || !reference[0].is_number_unsigned())
        return nullptr;
    return app.resource<desktop::MenuNode>(reference[0].get<std::uint32_t>());
}

std::expected<void, std::string> apply_menu(PageTray & tray) {
    // An empty list takes the old entries away; no tree is read, so no lock is needed.
    if (!tray.menu)
        return tray.icon->set_menu({});
    // Held until the copy is complete and handed over, so the tree is read in one piece.
    std::lock_guard lock(desktop::menu_mutex());
    return tray.icon->set_menu(entries_of(*tray.menu));
}

// A call without "rid" looks up 0, the number "remove_by_id" also uses for no item.
std::shared_ptr<PageTray> target(const desktop::PluginCall & call) {
    return call.app->resource<PageTray>(call.args.value("rid", std::uint32_t{0}));
}

void answer(const desktop::PluginCall & call, const std::expected<void, std::string> & done) {
    done ? call.reply.resolve("null") : call.reply.reject_text(done.error());
}

// Runs `change` on the item the call names.
desktop::PluginCommand on_tray(std::function<std::expected<void, std::string>(const desktop::PluginCall &, PageTray &)> change) {
    return [change = std::move(change)](desktop::PluginCall call) {
        // This shared pointer keeps the item alive until `change` has finished, even if its
        // resource is closed meanwhile.
        auto tray = target(call);
        if (!tray)
            return call.reply.reject_text("tray icon not found");
        answer(call, change(call, *tray));
    };
}

} // namespace

desktop::Plugin tray_plugin() {
    desktop::Plugin plugin{.name = "tray", .commands = {}, .page_scripts = {}};
    auto & c = plugin.commands;
    c["new"] = [](desktop::PluginCall call) {
        auto options = call.args.value("options", json::object());
        auto trays = trays_of(*call.app);
        auto tray = std::make_shared<PageTray>();
        {
            // Covers the choice of the id and the check for a duplicate. The id enters the map
            // only at the end, so a failed attempt leaves it free to be used again.
            std::lock_guard lock(trays->mutex);
            tray->id = options.value("id", std::string());
            if (tray->id.empty())
                tray->id = "tray-" + std::to_string(trays->next++);
            if (trays->rids.contains(tray->id))
                return call.reply.reject_text("a tray icon with the id " + tray->id + " exists");
        }
        tray->menu = menu_of(*call.app, options.value("menu", json()));
        // The item owns the icon, and the icon gets the click callback. A shared pointer in the
        // callback could keep the item alive through itself, and it would never leave the bar.
        std::weak_ptr<PageTray> weak = tray;
        const std::string name = call.app->context().package.identifier + "." + tray->id;
        auto made = ::tray::make_status_icon(name, image_of(*call.app, options.value("icon", json())),
                                             options.value("tooltip", std::string()), [weak](const std::string & id) {
                                                 // The menu is read at the time of the click, so
                                                 // after "set_menu" the clicks reach the new tree. A
                                                 // click without an item or a menu is dropped.
                                                 if (auto alive = weak.lock(); alive && alive->menu)
                                                     desktop::deliver_menu_click(alive->menu, id);
                                             });
        if (!made)
            return call.reply.reject_text(made.error());
        tray->icon = std::move(*made);
        // On failure the return drops the only reference to the item, and the new icon goes with
        // it.
        if (auto applied = apply_menu(*tray); !applied)
            return call.reply.reject_text(applied.error());
        const auto rid = call.app->add_resource(tray);
        {
            std::lock_guard lock(trays->mutex);
            trays->rids[tray->id] = rid;
        }
        call.reply.resolve(json::array({rid, tray->id}).dump());
    };
    c["get_by_id"] = [](desktop::PluginCall call) {
        auto trays = trays_of(*call.app);
        std::lock_guard lock(trays->mutex);
        auto it = trays->rids.find(call.args.value("id", std::string()));
        // An unknown id is a normal answer, "null", and not an error.
        call.reply.resolve(it == trays->rids.end() ? "null" : std::to_string(it->second));
    };
    c["remove_by_id"] = [](desktop::PluginCall call) {
        auto trays = trays_of(*call.app);
        std::uint32_t rid = 0;
        {
            // The entry is erased under the lock, but the resource is closed after the lock is
            // released, so the item is not torn down with the registry locked.
            std::lock_guard lock(trays->mutex);
            auto it = trays->rids.find(call.args.value("id", std::string()));
            if (it != trays->rids.end()) {
                rid = it->second;
                trays->rids.erase(it);
            }
        }
        if (rid)
            call.app->close_resource(rid); // the item leaves the bar with its last reference
        call.reply.resolve("null");
    };
    c["set_icon"] = on_tray([](const desktop::PluginCall & call, PageTray & tray) {
        return tray.icon->set_icon(image_of(*call.app, call.args.value("icon", json())));
    });
    // Both names run the same handler, which reads only "icon".
    c["set_icon_with_as_template"] = c["set_icon"];
    c["set_menu"] = on_tray([](const desktop::PluginCall & call, PageTray & tray) {
        // The new tree is stored first because apply_menu reads it from the item. A reference that
        // leads to no tree clears the menu.
        tray.menu = menu_of(*call.app, call.args.value("menu", json()));
        return apply_menu(tray);
    });
    c["set_tooltip"] = on_tray([](const desktop::PluginCall & call, PageTray & tray) {
        // Read as plain JSON because a typed read would throw on null; null or a missing value
        // clears the tooltip.
        auto tooltip = call.args.value("tooltip", json());
        return tray.icon->set_tooltip(tooltip.is_string() ? tooltip.get<std::string>() : std::string());
    });
    c["set_visible"] = on_tray([](const desktop::PluginCall & call, PageTray & tray) {
        return tray.icon->set_visible(call.args.value("visible", true));
    });
    // A StatusNotifierItem has no title beside its tooltip, no template images, no temporary icon
    // files and always opens its menu on a click: these settings are accepted and change nothing.
    for (auto name : {"set_title", "set_icon_as_template", "set_temp_dir_path", "set_show_menu_on_left_click"})
        c[name] = on_tray([](const desktop::PluginCall &, PageTray &) { return std::expected<void, std::string>(); });
    return plugin;
}

} // namespace sonvera::app
