/*
 * Turns an unpickled value into a JSON tree by recursive descent, copying plain values and
 * rebuilding sequences and dicts. One running budget is passed by reference through the whole
 * descent, so its totals cover the tree rather than a single container. The first error at any
 * depth ends the conversion and comes back unchanged, with no partial tree.
 */
#include "model_convert/pickle_json.h"

#include <type_traits>

namespace sonvera::model_convert {
namespace {

// A pickle may share one container under many keys, so its tree can be far larger than the pickle; a
// training config has a few thousand values.
constexpr std::uint64_t max_values = 1'000'000;
constexpr std::uint64_t max_text_bytes = 64ull << 20;

struct Budget {
    std::uint64_t values = 0;
    std::uint64_t text_bytes = 0;
};

std::expected<json::Value, std::string> convert(const PickleValue & value, Budget & budget) {
    // Counts visits, not distinct objects: a dict holding one shared list of 1000 numbers under
    // 2000 keys reaches exactly 1,000,000 after 999 keys and is refused at the next list.
    if (++budget.values > max_values)
        return std::unexpected("the configuration holds more values than a configuration has");
    return std::visit(
        [&budget](const auto & v) -> std::expected<json::Value, std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PickleNone>) {
                return json::Value::null();
            } else if constexpr (std::is_same_v<T, bool>) {
                return json::Value::boolean(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return json::Value::integer(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return json::Value::float64(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                budget.text_bytes += v.size();
                // Checked before the copy below, so a text that passes the limit is never
                // duplicated into the tree.
                if (budget.text_bytes > max_text_bytes)
                    return std::unexpected("the configuration holds more text than a configuration has");
                return json::Value::string(v);
            } else if constexpr (std::is_same_v<T, PickleSequence>) {
                json::Array items;
                for (const PickleRef & item : v.items) {
                    auto converted = convert(*item, budget);
                    if (!converted)
                        return converted;
                    items.push_back(std::move(*converted));
                }
                return json::Value::array(std::move(items));
            } else if constexpr (std::is_same_v<T, PickleDict>) {
                json::Object members;
                for (const auto & [key, item] : v.items) {
                    const auto * name = std::get_if<std::string>(&key->value);
                    // Keys are not coerced: an integer key 1 fails the conversion instead of
                    // becoming "1".
                    if (name == nullptr)
                        return std::unexpected("a configuration key is not a text");
                    budget.text_bytes += name->size();
                    auto converted = convert(*item, budget);
                    if (!converted)
                        return converted;
                    members.add(*name, std::move(*converted));
                }
                return json::Value::object(std::move(members));
            } else {
                // Takes every alternative not matched above, so a type newly added to the variant
                // still compiles here and is refused at run time.
                return std::unexpected("the configuration holds a value that is not plain data");
            }
        },
        value.value);
}

} // namespace

std::expected<json::Value, std::string> pickle_to_json(const PickleValue & value) {
    // Starts from zero on each call, so separate conversions do not share limits.
    Budget budget;
    return convert(value, budget);
}

} // namespace sonvera::model_convert
