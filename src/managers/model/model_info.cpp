/*
 * Puts model lists in display order and folds language codes. Sorting compares records by a
 * position taken from the catalog, then by the records' own fields.
 */
#include "managers/model/model_info.h"

#include "catalog/catalog_entries.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sonvera::models {

std::vector<std::string> collect_language_codes(const std::vector<std::string> & codes) {
    std::vector<std::string> out;
    out.reserve(codes.size());
    for (const std::string & code : codes) {
        // For example "zh-Hans", "en", "zh-Hant" gives "zh", "en".
        std::string normal = (code == "zh-Hans" || code == "zh-Hant") ? std::string("zh") : code;
        if (std::find(out.begin(), out.end(), normal) == out.end())
            out.push_back(std::move(normal));
    }
    return out;
}

const std::map<std::string, std::uint32_t> & build_model_position_map() {
    // Filled on the first call and kept, so later catalog changes do not show.
    static const std::map<std::string, std::uint32_t> positions = [] {
        std::map<std::string, std::uint32_t> map;
        for (const catalog::CatalogEntry & entry : catalog::build_catalog_asr_entries())
            if (entry.display_position)
                map.insert_or_assign(entry.id, *entry.display_position);
        return map;
    }();
    return positions;
}

std::uint32_t model_display_position(std::string_view model_id) {
    const auto & positions = build_model_position_map();
    auto found = positions.find(std::string(model_id));
    // A model without a position gets the largest value and sorts after those that have one.
    return found == positions.end() ? no_display_position : found->second;
}

namespace {

// IEEE 754 total order key: a NaN with the sign bit clear is above every number.
std::int32_t total_order_key(float value) {
    // Negative floats grow in bits as they fall in value, so their lower 31 bits are flipped: -1.0
    // (0xBF800000) becomes 0xC07FFFFF, above -2.0 at 0xBFFFFFFF.
    auto bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

} // namespace

bool model_list_before(const ModelInfo & a, const ModelInfo & b) {
    const std::uint32_t pa = model_display_position(a.id), pb = model_display_position(b.id);
    if (pa != pb)
        return pa < pb;
    if (a.is_recommended != b.is_recommended)
        return a.is_recommended;
    // Integer keys keep the order strict even for NaN, which std::stable_sort requires.
    const std::int32_t aa = total_order_key(a.accuracy_score), ab = total_order_key(b.accuracy_score);
    if (aa != ab)
        return aa > ab;
    const std::int32_t sa = total_order_key(a.speed_score), sb = total_order_key(b.speed_score);
    if (sa != sb)
        return sa > sb;
    return a.name < b.name; // std::string compares bytes as unsigned char
}

void sort_model_list(std::vector<ModelInfo> & models) {
    // Records equal in every criterion keep their order.
    std::stable_sort(models.begin(), models.end(), model_list_before);
}

} // namespace sonvera::models
