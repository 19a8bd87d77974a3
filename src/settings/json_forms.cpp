/*
 * Turns the settings record into JSON values, JSON text and debug text. for_each_field walks the
 * record, and a helper template picks the conversion for each field from its type at compile time.
 * The JSON side has two forms: the stored one blanks the API keys, widens floats and is sorted by
 * name, while the answer form keeps the key values, float precision and field order. Debug text
 * takes a separate path with its own masking of the API keys.
 */
#include "settings/json_forms.h"

#include "json/number_text.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace sonvera::settings {

// Members are added in reading order, not sorted order; to_json_value sorts them afterwards along
// with the rest of the record.
json::Value binding_to_json(const ShortcutBinding & b) {
    using json::Value;
    json::Object o;
    o.add("id", Value::string(b.id));
    o.add("name", Value::string(b.name));
    o.add("description", Value::string(b.description));
    o.add("default_binding", Value::string(b.default_binding));
    o.add("current_binding", Value::string(b.current_binding));
    return Value::object(std::move(o));
}

namespace {

using json::Value;

// Selects how floats and API keys are rendered; other field types come out the same in both forms.
enum class Form { stored, answer };

template <typename T> inline constexpr bool is_enum_v = std::is_enum_v<T>;
// Lets the if constexpr chains below recognise a std::optional of any payload type.
template <typename T> struct form_is_optional : std::false_type {};
template <typename T> struct form_is_optional<std::optional<T>> : std::true_type {};

Value provider_value(const PostProcessProvider & p) {
    json::Object o;
    o.add("id", Value::string(p.id));
    o.add("label", Value::string(p.label));
    o.add("base_url", Value::string(p.base_url));
    o.add("allow_base_url_edit", Value::boolean(p.allow_base_url_edit));
    // An absent endpoint is written as an explicit null, so the member is present either way.
    o.add("models_endpoint", p.models_endpoint ? Value::string(*p.models_endpoint) : Value::null());
    o.add("supports_structured_output", Value::boolean(p.supports_structured_output));
    o.add("api_format", Value::string(std::string(json_name(p.api_format))));
    return Value::object(std::move(o));
}

Value prompt_value(const LLMPrompt & p) {
    json::Object o;
    o.add("id", Value::string(p.id));
    o.add("name", Value::string(p.name));
    o.add("prompt", Value::string(p.prompt));
    return Value::object(std::move(o));
}

// The branch is chosen by type at compile time, and the order of tests matters: bool is also an
// integral type, so it must be tested before is_integral_v or true would go out as a number. A
// field of a type without a branch ends at the static_assert and stops the build.
template <typename T> Value field_value(const T & field, Form form) {
    if constexpr (std::is_same_v<T, bool>) {
        return Value::boolean(field);
    } else if constexpr (std::is_integral_v<T>) {
        return Value::integer(field);
    } else if constexpr (std::is_same_v<T, float>) {
        // JSON has no notation for NaN or infinity, so such a value becomes null.
        if (!std::isfinite(field))
            return Value::null();
        // Widening shows in the digits: 0.1f as a double is about 0.10000000149011612. The answer
        // form keeps the value a float32, so its type is still known when it is written.
        return form == Form::stored ? Value::float64(static_cast<double>(field)) : Value::float32(field);
    } else if constexpr (std::is_same_v<T, double>) {
        return std::isfinite(field) ? Value::float64(field) : Value::null();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Value::string(field);
    } else if constexpr (is_enum_v<T>) {
        return Value::string(std::string(json_name(field)));
    } else if constexpr (form_is_optional<T>::value) {
        // Recurses into the payload with the same form, so an optional float follows the float
        // rules above.
        return field ? field_value(*field, form) : Value::null();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return strings_to_json_array(field);
    } else if constexpr (std::is_same_v<T, std::vector<PostProcessProvider>>) {
        json::Array a;
        for (const auto & p : field)
            a.push_back(provider_value(p));
        return Value::array(std::move(a));
    } else if constexpr (std::is_same_v<T, std::vector<LLMPrompt>>) {
        json::Array a;
        for (const auto & p : field)
            a.push_back(prompt_value(p));
        return Value::array(std::move(a));
    } else if constexpr (std::is_same_v<T, std::map<std::string, ShortcutBinding>>) {
        json::Object o;
        // std::map yields its ids unique and in ascending order, so this level needs no duplicate
        // check.
        for (const auto & [id, binding] : field)
            o.add(id, binding_to_json(binding));
        return Value::object(std::move(o));
    } else {
        static_assert(std::is_same_v<T, std::map<std::string, std::string>>);
        json::Object o;
        for (const auto & [id, text] : field)
            o.add(id, Value::string(text));
        return Value::object(std::move(o));
    }
}

Value record_value(const AppSettings & settings, Form form) {
    json::Object o;
    // The trailing auto... absorbs whatever else for_each_field passes for a field, since only the
    // key and the value matter here.
    for_each_field(settings, [&](std::string_view key, const auto & field, auto...) {
        Value v = field_value(field, form);
        // The match is by key name, so renaming the field without changing this text would let the
        // key values through. Only the freshly built v is altered: the ids stay as members and the
        // settings record keeps its values.
        if (form == Form::stored && key == "post_process_api_keys") {
            // The keys live in the secret store; the file never holds one.
            for (auto & m : v.as_object().members())
                m.value = Value::string("");
        }
        o.add(std::string(key), std::move(v));
    });
    return Value::object(std::move(o));
}

// Debug text, in the style of a derived debug printer.
std::string quoted(const std::string & s) {
    // Quoting can fail, and the placeholder then stands in for the text, so debug output needs no
    // error path.
    return json::quote(s).value_or("\"<not UTF-8>\"");
}

// Mirrors the type chain of field_value, again with bool ahead of the integers, but yields text.
// It masks nothing, so debug_text must deal with the API keys before calling it.
template <typename T> std::string debug_value(const T & field) {
    if constexpr (std::is_same_v<T, bool>) {
        return field ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(field);
    } else if constexpr (std::is_same_v<T, float>) {
        return json::shortest_f32(field);
    } else if constexpr (std::is_same_v<T, double>) {
        return json::shortest_f64(field);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return quoted(field);
    } else if constexpr (is_enum_v<T>) {
        return std::string(debug_name(field));
    } else if constexpr (form_is_optional<T>::value) {
        // An optional holding the text x prints as Some("x"), and an empty one as None.
        return field ? "Some(" + debug_value(*field) + ")" : "None";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        std::string out = "[";
        for (std::size_t i = 0; i < field.size(); ++i)
            out += (i ? ", " : "") + quoted(field[i]);
        return out + "]";
    } else if constexpr (std::is_same_v<T, std::vector<PostProcessProvider>>) {
        std::string out = "[";
        for (std::size_t i = 0; i < field.size(); ++i) {
            const auto & p = field[i];
            // Doubled braces are fmt's escape for a single literal brace.
            out += fmt::format(
                "{}PostProcessProvider {{ id: {}, label: {}, base_url: {}, allow_base_url_edit: {}, "
                "models_endpoint: {}, supports_structured_output: {}, api_format: {} }}",
                i ? ", " : "", quoted(p.id), quoted(p.label), quoted(p.base_url),
                debug_value(p.allow_base_url_edit), debug_value(p.models_endpoint),
                debug_value(p.supports_structured_output), debug_name(p.api_format));
        }
        return out + "]";
    } else if constexpr (std::is_same_v<T, std::vector<LLMPrompt>>) {
        std::string out = "[";
        for (std::size_t i = 0; i < field.size(); ++i)
            out += fmt::format("{}LLMPrompt {{ id: {}, name: {}, prompt: {} }}", i ? ", " : "",
                               quoted(field[i].id), quoted(field[i].name), quoted(field[i].prompt));
        return out + "]";
    } else if constexpr (std::is_same_v<T, std::map<std::string, ShortcutBinding>>) {
        std::string out = "{";
        bool first = true;
        for (const auto & [id, b] : field) {
            out += fmt::format(
                "{}{}: ShortcutBinding {{ id: {}, name: {}, description: {}, default_binding: {}, "
                "current_binding: {} }}",
                first ? "" : ", ", quoted(id), quoted(b.id), quoted(b.name), quoted(b.description),
                quoted(b.default_binding), quoted(b.current_binding));
            first = false;
        }
        return out + "}";
    } else {
        std::string out = "{";
        bool first = true;
        for (const auto & [id, text] : field) {
            out += fmt::format("{}{}: {}", first ? "" : ", ", quoted(id), quoted(text));
            first = false;
        }
        return out + "}";
    }
}

} // namespace

// Sorts in place and at all depths. Array elements keep their order, since it carries meaning, but
// objects inside them are sorted too. Names compare by byte, so upper-case ASCII letters come
// before lower-case ones, and equal names keep their relative order.
void sort_members(json::Value & value) {
    if (value.is_array()) {
        for (auto & element : value.as_array())
            sort_members(element);
    } else if (value.is_object()) {
        auto & members = value.as_object().members();
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member & a, const json::Member & b) { return a.name < b.name; });
        for (auto & m : members)
            sort_members(m.value);
    }
}

// The sorted form also makes two records comparable whatever order their members were added in.
json::Value to_json_value(const AppSettings & settings) {
    Value v = record_value(settings, Form::stored);
    sort_members(v);
    return v;
}

// Goes without sorting and with the API keys as they are in the record, so its text isn't a
// substitute for the stored form. An error from the writer is passed on to the caller.
std::expected<std::string, json::Error> write_json(const AppSettings & settings) {
    return json::write(record_value(settings, Form::answer));
}

json::Value strings_to_json_array(const std::vector<std::string> & strings) {
    json::Array a;
    a.reserve(strings.size());
    for (const auto & s : strings)
        a.push_back(Value::string(s));
    return Value::array(std::move(a));
}

// Builds one line such as "AppSettings { a: 1, b: 2 }": each field brings its own leading space,
// and those after the first a comma before it.
std::string debug_text(const AppSettings & settings) {
    std::string out = "AppSettings {";
    bool first = true;
    for_each_field(settings, [&](std::string_view key, const auto & field, auto...) {
        std::string shown;
        // This must be a compile-time test, because the lambda is instantiated for each field type
        // and the loop over id and secret would not compile for a bool or a number. decay_t
        // removes the const reference before the comparison.
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::map<std::string, std::string>>) {
            if (key == "post_process_api_keys") {
                shown = "{";
                bool first_key = true;
                for (const auto & [id, secret] : field) {
                    // Shows whether a key is set without showing it: a non-empty value prints as
                    // "[REDACTED]" and an empty one as "".
                    shown += fmt::format("{}{}: {}", first_key ? "" : ", ", quoted(id),
                                         secret.empty() ? "\"\"" : "\"[REDACTED]\"");
                    first_key = false;
                }
                shown += "}";
            } else {
                shown = debug_value(field);
            }
        } else {
            shown = debug_value(field);
        }
        out += fmt::format("{} {}: {}", first ? "" : ",", key, shown);
        first = false;
    });
    return out + " }";
}

} // namespace sonvera::settings
