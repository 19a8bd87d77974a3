/*
 * Stores what each setter receives so that tests can inspect it, and looks up menu entries by id.
 * A raised fail flag returns an error before anything changes, so the last accepted value and its
 * counter stay as they were.
 */
#include "tray/status_icon.h"

namespace tray {

std::expected<void, std::string> FakeStatusIcon::set_icon(const Image & image) {
    if (fail_icon)
        return std::unexpected(std::string("icon refused"));
    icon = image;
    ++icon_sets;
    return {};
}

std::expected<void, std::string> FakeStatusIcon::set_menu(const std::vector<MenuEntry> & entries) {
    if (fail_menu)
        return std::unexpected(std::string("menu refused"));
    menu = entries;
    ++menu_sets;
    return {};
}

std::expected<void, std::string> FakeStatusIcon::set_tooltip(const std::string & text) {
    if (fail_tooltip)
        return std::unexpected(std::string("tooltip refused"));
    tooltip = text;
    return {};
}

std::expected<void, std::string> FakeStatusIcon::set_visible(bool shown) {
    if (fail_visibility)
        return std::unexpected(std::string("visibility refused"));
    visible = shown;
    ++visibility_sets;
    return {};
}

// Goes depth first: an entry's submenu is searched before its next sibling, so with duplicate ids
// a nested match can win over a later top-level one. The pointer leads into `entries` and is valid
// only while that list lives unchanged.
const MenuEntry * find_entry(const std::vector<MenuEntry> & entries, const std::string & id) {
    for (const auto & entry : entries) {
        if (entry.id == id)
            return &entry;
        if (auto * inner = find_entry(entry.children, id))
            return inner;
    }
    return nullptr;
}

} // namespace tray
