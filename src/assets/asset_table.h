#pragma once
// The front end's build output, compiled into the executable as Brotli-compressed assets.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonvera::assets {

struct StoredAsset {
    std::string_view key; // the path in the build output, with a leading "/"
    std::span<const std::uint8_t> compressed;
    std::size_t plain_size;
};

// Sorted by key.
std::span<const StoredAsset> embedded_assets();

struct ServedAsset {
    std::string bytes;
    std::string mime_type;
};

// The plain bytes of one key, or nothing.
std::optional<std::string> lookup(std::span<const StoredAsset> table, std::string_view key);
// A page request: "/" is the main page; a missing path falls back to ".html", "/index.html" and then the
// main page. Fails with "asset not found: " and the path.
std::expected<ServedAsset, std::string> serve(std::span<const StoredAsset> table, std::string_view path);

std::string mime_type_for(std::string_view key, std::string_view bytes);
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed,
                                                          std::size_t plain_size);

} // namespace sonvera::assets
