/*
 * Builds the list of plugins for the desktop application, in a fixed order. Most come ready-made
 * from the desktop framework; the store and tray plugins are the application's own, and the
 * language script is prepared here and wrapped in a framework plugin.
 */
#include "app/plugins.h"

#include "app/store_plugin.h"
#include "app/system_languages.h"
#include "app/tray_plugin.h"
#include "catalog/catalog.h"
#include "settings/locale.h"

#include <desktop/plugins.h>

namespace sonvera::app {

std::vector<desktop::Plugin> application_plugins(const DataLocation & location) {
    std::vector<desktop::Plugin> plugins;
    plugins.push_back(desktop::dialog_plugin());
    plugins.push_back(desktop::log_plugin());
    plugins.push_back(desktop::fs_plugin());
    plugins.push_back(desktop::process_plugin());
    plugins.push_back(desktop::updater_plugin());
    plugins.push_back(desktop::os_plugin());
    // The script is made from the system languages as they are at this call, with the catalogue's
    // check for supported codes; a later change shows only when the list is built again.
    plugins.push_back(desktop::page_script_plugin(
        "system-languages",
        system_languages_script(settings::system_languages(), catalog::is_supported_language_code)));
    plugins.push_back(desktop::clipboard_plugin());
    plugins.push_back(desktop::macos_permissions_plugin());
    plugins.push_back(desktop::opener_plugin());
    // The only plugin here that depends on the data location.
    plugins.push_back(store_plugin(location.app_data_dir));
    plugins.push_back(desktop::global_shortcut_plugin());
    plugins.push_back(desktop::autostart_plugin(bundle_identifier, product_name));
    plugins.push_back(desktop::app_plugin());
    plugins.push_back(desktop::window_plugin());
    plugins.push_back(desktop::webview_plugin());
    plugins.push_back(desktop::path_plugin());
    plugins.push_back(desktop::image_plugin());
    plugins.push_back(desktop::menu_plugin());
    plugins.push_back(tray_plugin());
    return plugins;
}

} // namespace sonvera::app
