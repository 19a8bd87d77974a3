#pragma once

#include "catalog/catalog_records.h"

#include <expected>
#include <string>
#include <string_view>

namespace sonvera::catalog {

inline constexpr std::uint32_t supported_catalog_schema = 2;

// Reads a catalog text and checks its schema. The error is the whole fatal message: either
// "bundled catalog.json is valid JSON matching the catalog schema: <reader error>" or
// "bundled catalog.json has an unsupported schema: found N, expected 2".
std::expected<Catalog, std::string> parse_catalog(std::string_view text);

} // namespace sonvera::catalog
