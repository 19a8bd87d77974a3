#include "model_convert/families/granite_common.h"

#include "model_convert/families/sources.h"
#include "model_convert/try_assign.h"

#include <fmt/format.h>

namespace sonvera::model_convert {

std::expected<const json::Value *, std::string> config_section(const JsonFile & file, std::string_view key) {
    const json::Value * v = member(file.root, key);
    if (v == nullptr || !v->is_object()) {
        return std::unexpected(fmt::format("{} does not set {} as an object", file.name, key));
    }
    return v;
}

std::expected<void, std::string>
copy_sizes(GgufBuilder & w, const JsonFile & file, const json::Value & section, std::string_view prefix,
           std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
    for (const auto & [ours, theirs] : keys) {
        std::int64_t value = 0;
        MODEL_CONVERT_TRY_ASSIGN(value, int_member(file, section, theirs));
        if (auto ok = set_sizes(w, {{fmt::format("{}{}", prefix, ours), value}}); !ok) {
            return ok;
        }
    }
    return {};
}

std::expected<double, std::string> granite_rope_theta(const JsonFile & file, const json::Value & text) {
    double top = 0;
    MODEL_CONVERT_TRY_ASSIGN(top, number_member_or(file, text, "rope_theta", 10000.0));
    const json::Value * rope = member(text, "rope_parameters");
    if (rope != nullptr && rope->is_object()) {
        return number_member_or(file, *rope, "rope_theta", top);
    }
    return top;
}

} // namespace sonvera::model_convert
