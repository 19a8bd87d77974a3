#pragma once
// The menu-bar item stand-in: a StatusNotifierItem with its menu over dbusmenu (AppIndicator), and a
// double that records what it was given. Main thread only, except where a call says otherwise.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tray {

// Decoded pixels, four bytes per pixel, rows without padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Reads and decodes an image file (PNG and whatever gdk-pixbuf reads). Any thread.
std::expected<Image, std::string> decode_image_file(const std::filesystem::path & path);

struct MenuEntry {
    enum class Kind { item, check, submenu, separator };
    Kind kind = Kind::item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator; // "Cmd+Q" style; left out when the toolkit cannot show it
    std::vector<MenuEntry> children;
    friend bool operator==(const MenuEntry &, const MenuEntry &) = default;
};

using MenuHandler = std::function<void(const std::string & id)>;

class StatusIcon {
public:
    virtual ~StatusIcon() = default;
    virtual std::expected<void, std::string> set_icon(const Image & image) = 0;
    virtual std::expected<void, std::string> set_menu(const std::vector<MenuEntry> & entries) = 0;
    virtual std::expected<void, std::string> set_tooltip(const std::string & text) = 0;
    virtual std::expected<void, std::string> set_visible(bool visible) = 0;
    // Whether a tray host can show the item: a StatusNotifierWatcher owns its bus name. Any thread.
    virtual bool hosted() const = 0;
};

// The AppIndicator item `id` with the first icon, tooltip and the handler of menu clicks.
std::expected<std::unique_ptr<StatusIcon>, std::string> make_status_icon(const std::string & id,
                                                                         const Image & icon,
                                                                         const std::string & tooltip,
                                                                         MenuHandler handler);

// The test double: keeps the last icon, menu, tooltip and visibility; each setter can be made to fail.
class FakeStatusIcon : public StatusIcon {
public:
    std::expected<void, std::string> set_icon(const Image & image) override;
    std::expected<void, std::string> set_menu(const std::vector<MenuEntry> & entries) override;
    std::expected<void, std::string> set_tooltip(const std::string & text) override;
    std::expected<void, std::string> set_visible(bool visible) override;
    bool hosted() const override { return is_hosted; }

    Image icon;
    std::vector<MenuEntry> menu;
    std::string tooltip;
    bool visible = true;
    bool is_hosted = true;
    int icon_sets = 0, menu_sets = 0, visibility_sets = 0;
    bool fail_icon = false, fail_menu = false, fail_tooltip = false, fail_visibility = false;
};

// The first entry with `id`, searching submenus too; null when none.
const MenuEntry * find_entry(const std::vector<MenuEntry> & entries, const std::string & id);

} // namespace tray
