#pragma once
// The menus the pages build through the menu plugin: a tree of items kept as page resources. A popup
// shows it as a GTK menu; the tray plugin hands it to the menu-bar item. A click goes to the handler
// channel of the menu or item it was made with, as the item's id.

#include "desktop/ipc.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

struct MenuNode {
    enum class Kind { menu, submenu, item, check, icon, predefined };
    Kind kind = Kind::item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;
    std::string predefined; // "Separator", "Quit", … for a predefined item
    std::vector<std::shared_ptr<MenuNode>> children;
    std::optional<Channel> handler;
};

// "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined".
std::optional<MenuNode::Kind> menu_kind(std::string_view name);
std::string_view menu_kind_name(MenuNode::Kind kind);

// Guards every menu tree of the application (pages build them on the main thread, clicks read them).
std::mutex & menu_mutex();

// The first node with `id` in the tree, the root included.
std::shared_ptr<MenuNode> find_menu_node(const std::shared_ptr<MenuNode> & root, const std::string & id);

// Sends a click on `id` to the handler of the node that has it.
void deliver_menu_click(const std::shared_ptr<MenuNode> & root, const std::string & id);

} // namespace desktop
