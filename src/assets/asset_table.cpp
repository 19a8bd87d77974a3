/*
 * Turns a requested path into the plain bytes and MIME type of a compressed asset. serve makes the
 * path a key and tries it and its fallbacks through lookup, which finds the entry by binary search
 * and unpacks it. The table must therefore be sorted by key. Nothing is cached: each hit is
 * unpacked anew.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace sonvera::assets {

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed,
                                                          std::size_t plain_size) {
    std::string plain(plain_size, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    std::size_t size = plain.size();
    auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &size,
                                          reinterpret_cast<std::uint8_t *>(plain.data()));
    // A stream that unpacks to fewer bytes than the table records is refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size)
        return std::unexpected(std::string("corrupt embedded asset"));
    return plain;
}

std::optional<std::string> lookup(std::span<const StoredAsset> table, std::string_view key) {
    auto it = std::ranges::lower_bound(table, key, {}, &StoredAsset::key);
    // The search gives the first key not below the wanted one: with "/a.css" and "/b.css", "/aa"
    // lands on "/b.css".
    if (it == table.end() || it->key != key)
        return std::nullopt;
    auto plain = brotli_decompress(it->compressed, it->plain_size);
    // Damaged data is logged and then counts as absent, so serve goes on to its fallbacks.
    if (!plain) {
        spdlog::error("{}: {}", plain.error(), key);
        return std::nullopt;
    }
    return std::move(*plain);
}

std::string mime_type_for(std::string_view key, std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF"))
        return "application/font-woff";
    // Without a dot the extension is empty and the type is the general one at the end.
    auto dot = key.rfind('.');
    auto extension = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
    if (extension == "html")
        return "text/html";
    if (extension == "js" || extension == "mjs")
        return "text/javascript";
    if (extension == "css")
        return "text/css";
    if (extension == "svg")
        return "image/svg+xml";
    if (extension == "json")
        return "application/json";
    return "application/octet-stream";
}

namespace {

std::string joined(std::string_view a, std::string_view b) {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a);
    text.append(b);
    return text;
}

} // namespace

std::expected<ServedAsset, std::string> serve(std::span<const StoredAsset> table, std::string_view path) {
    std::string key = path.empty() || path == "/" ? std::string("/index.html")
                      : path.starts_with('/')     ? std::string(path)
                                                  : joined("/", path);
    auto found = lookup(table, key);
    std::string served = key;
    // "/src/overlay" is tried as it stands, then as "/src/overlay.html", then as
    // "/src/overlay/index.html".
    for (auto fallback : {joined(key, ".html"), joined(key, "/index.html"), std::string("/index.html")}) {
        if (found)
            break;
        spdlog::debug("asset {} not found; trying {}", key, fallback);
        found = lookup(table, fallback);
        // The type must follow the file found: "/settings" served by the main page is text/html.
        served = fallback;
    }
    if (!found)
        return std::unexpected(joined("asset not found: ", path));
    // Worked out before the next line moves the bytes away.
    auto mime = mime_type_for(served, *found);
    return ServedAsset{std::move(*found), std::move(mime)};
}

} // namespace sonvera::assets
