#include "app/context.h"

#include "data_location/data_location.h"

namespace sonvera::app {

std::string content_security_policy() {
    // Media also from blob: the Linux history page plays recordings from a blob of their bytes.
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
           "asset:; media-src 'self' asset: blob:; font-src 'self' data:; connect-src 'self'; "
           "object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'none'";
}

std::expected<DataLocation, std::string> default_data_location() {
    // The same folders as the headless role and the logger: portable mode included.
    auto data = data_location::resolve_app_data_dir();
    if (!data)
        return std::unexpected(data.error());
    auto logs = data_location::resolve_log_dir();
    if (!logs)
        return std::unexpected(logs.error());
    return DataLocation{std::move(*data), std::move(*logs), data_location::resolve_resource_dir()};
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
