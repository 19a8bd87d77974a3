#include "app/context.h"

#include <cstdlib>

namespace sonvera::app {

std::string content_security_policy() {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
           "asset:; media-src 'self' asset:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
           "frame-src 'none'; base-uri 'self'; form-action 'none'";
}

DataLocation default_data_location() {
    const char * data_home = std::getenv("XDG_DATA_HOME");
    const char * home = std::getenv("HOME");
    std::filesystem::path base = data_home && *data_home
                                     ? std::filesystem::path(data_home)
                                     : std::filesystem::path(home ? home : "/") / ".local/share";
    auto data = base / bundle_identifier;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return DataLocation{data, data / "logs", executable.parent_path()};
}

desktop::Context generate_context(desktop::AssetResolver assets, const DataLocation & location) {
    desktop::Context context;
    context.package = {product_name, app_version, bundle_identifier,
                       "Sonvera: open source, offline speech to text"};
    context.assets = std::move(assets);
    context.access = access_table();
    context.content_security_policy = content_security_policy();
    context.website_data_dir = location.app_data_dir / "webview";
    context.app_data_dir = location.app_data_dir;
    context.resource_dir = location.resource_dir;
    return context;
}

} // namespace sonvera::app
