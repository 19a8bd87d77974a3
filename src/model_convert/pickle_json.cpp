#include "model_convert/pickle_json.h"

#include <type_traits>

namespace sonvera::model_convert {

std::expected<json::Value, std::string> pickle_to_json(const PickleValue & value) {
    return std::visit(
        [](const auto & v) -> std::expected<json::Value, std::string> {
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
                return json::Value::string(v);
            } else if constexpr (std::is_same_v<T, PickleSequence>) {
                json::Array items;
                for (const PickleRef & item : v.items) {
                    auto converted = pickle_to_json(*item);
                    if (!converted)
                        return converted;
                    items.push_back(std::move(*converted));
                }
                return json::Value::array(std::move(items));
            } else if constexpr (std::is_same_v<T, PickleDict>) {
                json::Object members;
                for (const auto & [key, item] : v.items) {
                    const auto * name = std::get_if<std::string>(&key->value);
                    if (name == nullptr)
                        return std::unexpected("a configuration key is not a text");
                    auto converted = pickle_to_json(*item);
                    if (!converted)
                        return converted;
                    members.add(*name, std::move(*converted));
                }
                return json::Value::object(std::move(members));
            } else {
                return std::unexpected("the configuration holds a value that is not plain data");
            }
        },
        value.value);
}

} // namespace sonvera::model_convert
