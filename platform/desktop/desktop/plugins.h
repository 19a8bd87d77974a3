#pragma once
// The framework's plugins as the pages and the core use them.

#include "desktop/app.h"

#include <expected>
#include <string>
#include <vector>

namespace desktop {

Plugin os_plugin();
Plugin app_plugin();
Plugin opener_plugin();
Plugin dialog_plugin();
Plugin updater_plugin();
Plugin process_plugin();
Plugin fs_plugin();
Plugin window_plugin();
Plugin webview_plugin();
Plugin path_plugin();
Plugin image_plugin();
Plugin menu_plugin();
Plugin clipboard_plugin();
Plugin macos_permissions_plugin();
Plugin log_plugin();
Plugin global_shortcut_plugin();
Plugin autostart_plugin(std::string identifier, std::string product_name);
// A plugin that only carries a script run before every page's own scripts.
Plugin page_script_plugin(std::string name, std::string script);

// Starts a program by argv (never through a shell) with its streams on /dev/null, without waiting.
std::expected<void, std::string> spawn_detached(const std::vector<std::string> & argv);
// Opens a URL with the system's opener; only the opener scope's schemes pass.
std::expected<void, std::string> open_url(const AccessTable & access, const std::string & url);

// The XDG autostart entry of the application.
std::filesystem::path autostart_entry_path(const std::string & identifier);
std::expected<void, std::string> enable_autostart(const std::string & identifier,
                                                  const std::string & product_name,
                                                  const std::filesystem::path & executable);
std::expected<void, std::string> disable_autostart(const std::string & identifier);
bool autostart_enabled(const std::string & identifier);

} // namespace desktop
