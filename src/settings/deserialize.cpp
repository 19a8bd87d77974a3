/*
 * Turns a parsed JSON value into the settings records, stopping at the first value that does not
 * fit and returning its error. The top record starts from defaults and is overwritten field by
 * field, so absent keys keep a usable value. for_each_field supplies each field with its key and
 * tags, and read_field picks the reader from the tags and the C++ type at compile time. Lists and
 * maps of nested records come back through the public deserialize functions, which share
 * read_nested and its field tables. Records are accepted both as objects, matched by name, and as
 * arrays, matched by position.
 */
#include "settings/deserialize.h"

#include "settings/defaults.h"
#include "json/decode.h"

#include <fmt/format.h>

#include <functional>
#include <type_traits>

namespace sonvera::settings {
namespace {

using json::Error;
using json::Value;
using Result = std::expected<void, Error>;

// Lets read_field recognise an optional of whatever inner type, so that one branch can handle null
// and recurse for the rest.
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};

// Stores a successful read in `out`, or passes the error on.
template <typename T, typename U> Result assign(T & out, std::expected<U, Error> read) {
    // On failure `out` keeps its earlier value.
    if (!read)
        return std::unexpected(std::move(read.error()));
    out = std::move(*read);
    return {};
}

std::expected<std::string, Error> text(const Value & v) {
    return json::read_string(v, "a string");
}

// One bad element fails the whole list; the records read before it are dropped.
template <typename Record, typename Element>
std::expected<std::vector<Record>, Error> read_list(const Value & v, Element read_element) {
    if (!v.is_array())
        return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<Record> out;
    for (const Value & element : v.as_array()) {
        auto record = read_element(element);
        if (!record)
            return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

template <typename Record, typename Element>
std::expected<std::map<std::string, Record>, Error> read_map(const Value & v, Element read_element) {
    if (!v.is_object())
        return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, Record> out;
    // Should a name come more than once, insert_or_assign keeps the last one delivered.
    for (const json::Member * m : json::members_by_name(v.as_object())) {
        auto record = read_element(m->value);
        if (!record)
            return std::unexpected(std::move(record.error()));
        out.insert_or_assign(m->name, std::move(*record));
    }
    return out;
}

// The order of the branches matters. Tags come before types because they select a different reader
// for a field whose type alone would lead elsewhere. LogLevel comes before the general enum
// branch, and the optional 16-bit number before the general optional, whose recursion would find
// no branch for a plain std::uint16_t.
template <typename T, typename... Tag> Result read_field(const Value & v, T & out, Tag...) {
    // A fold with || over an empty pack is false, so an untagged field goes on to the type
    // branches.
    constexpr bool word_size = (std::is_same_v<Tag, WordSize> || ...);
    constexpr bool gpu_device = (std::is_same_v<Tag, GpuDevice> || ...);
    if constexpr (gpu_device) {
        return assign(out, transcribe_gpu_device_from_json(v));
    } else if constexpr (word_size) {
        return assign(out, json::read_u64(v, "usize"));
    } else if constexpr (std::is_same_v<T, bool>) {
        return assign(out, json::read_bool(v, "a boolean"));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return assign(out, json::read_u32(v, "u32"));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return assign(out, json::read_u64(v, "u64"));
    } else if constexpr (std::is_same_v<T, float>) {
        return assign(out, json::read_f32(v, "f32"));
    } else if constexpr (std::is_same_v<T, double>) {
        return assign(out, json::read_f64(v, "f64"));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return assign(out, text(v));
    } else if constexpr (std::is_same_v<T, LogLevel>) {
        return assign(out, log_level_from_value(v));
    } else if constexpr (std::is_enum_v<T>) {
        return assign(out, read_enum<T>(v));
    } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
        // Null must clear the field, not skip it: `out` may already hold a default.
        if (v.is_null()) {
            out.reset();
            return {};
        }
        return assign(out, json::read_u16(v, "u16"));
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        // Read into a local first, so a failed read leaves the optional as it was. The tags are
        // not passed on to the inner value.
        typename T::value_type inner;
        if (auto r = read_field(v, inner); !r)
            return r;
        out = std::move(inner);
        return {};
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return assign(out, json::read_strings(v, "a sequence"));
    } else if constexpr (std::is_same_v<T, std::vector<PostProcessProvider>>) {
        return assign(out, read_list<PostProcessProvider>(v, deserialize_provider));
    } else if constexpr (std::is_same_v<T, std::vector<LLMPrompt>>) {
        return assign(out, read_list<LLMPrompt>(v, deserialize_prompt));
    } else if constexpr (std::is_same_v<T, std::map<std::string, ShortcutBinding>>) {
        return assign(out, read_map<ShortcutBinding>(v, deserialize_binding));
    } else {
        // The condition depends on T, so a settings field of a type without a branch stops the
        // build.
        static_assert(std::is_same_v<T, std::map<std::string, std::string>>);
        return assign(out, read_map<std::string>(v, text));
    }
}

// A missing key's own default: the record default, but no bindings and no inferred Chinese script.
AppSettings defaults_of_missing_keys() {
    AppSettings s;
    s.whats_new_last_seen_version = std::string(app_version_text());
    s.post_process_providers = default_post_process_providers();
    s.post_process_api_keys = default_post_process_api_keys();
    s.post_process_models = default_post_process_models();
    s.post_process_prompts = default_post_process_prompts();
    // Asked anew on each call, so a store without this key follows the language of the environment
    // at the time of reading.
    s.app_language = default_app_language();
    s.chinese_script = ChineseScript::as_transcribed;
    return s;
}

// One field of a nested record: its name, whether it is required, and how it is read into the record.
template <typename Record> struct NestedField {
    // Matched against member names in an object; in an array the entry's place in the table counts
    // instead.
    std::string_view name;
    bool required;
    // Hides the member's type, so fields of different types fit in one table.
    std::function<Result(const Value &, Record &)> read;
};

// Reads a nested record from an object by name or from an array by position.
template <typename Record>
std::expected<Record, Error> read_nested(const Value & v, std::string_view record_name, Record record,
                                         const std::vector<NestedField<Record>> & fields) {
    // Members with unknown names are passed over. An optional field that is absent keeps the value
    // it had in the `record` passed in.
    if (v.is_object()) {
        std::vector<bool> present(fields.size(), false);
        for (const json::Member * m : json::members_by_name(v.as_object())) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != m->name)
                    continue;
                if (auto r = fields[i].read(m->value, record); !r)
                    return std::unexpected(std::move(r.error()));
                present[i] = true;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !present[i])
                return std::unexpected(json::missing_field(fields[i].name));
        return record;
    }
    if (v.is_array()) {
        const json::Array & elements = v.as_array();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= elements.size()) {
                if (fields[i].required)
                    return std::unexpected(json::invalid_length(
                        elements.size(), fmt::format("{} with {} elements", record_name, fields.size())));
                // Leaving at the first absent optional field is correct only while every table
                // lists its required fields first; a required one placed later would go unchecked.
                break;
            }
            if (auto r = fields[i].read(elements[i], record); !r)
                return std::unexpected(std::move(r.error()));
        }
        // For a provider, with seven fields of which three are required, arrays of three to seven
        // elements pass this function's length checks; two or eight give invalid_length.
        if (elements.size() > fields.size())
            return std::unexpected(json::invalid_length(elements.size(), "fewer elements in array"));
        return record;
    }
    return std::unexpected(json::invalid_type(v, record_name));
}

// Binds a member pointer to read_field, with T deduced from the member. No tag is passed, so
// nested fields are read by type alone.
template <typename Record, typename T>
NestedField<Record> field(std::string_view name, bool required, T Record::*member) {
    return {name, required, [member](const Value & v, Record & r) { return read_field(v, r.*member); }};
}

} // namespace

std::expected<std::optional<std::string>, Error> transcribe_gpu_device_from_json(const Value & v) {
    // A number is accepted but its value is not kept: it reads as no device chosen, just like
    // null.
    if (v.is_null() || v.is_number())
        return std::optional<std::string>{};
    if (v.is_string())
        return std::optional<std::string>{v.as_string()};
    return std::unexpected(Error{"transcribe GPU device must be a string, integer, or null", v.position()});
}

std::expected<ShortcutBinding, Error> deserialize_binding(const Value & v) {
    using B = ShortcutBinding;
    // Built on the first call and reused. The order of the entries is also the element order of
    // the array form, so moving one changes how such arrays are read.
    static const std::vector<NestedField<B>> fields = {
        field("id", true, &B::id),
        field("name", true, &B::name),
        field("description", true, &B::description),
        field("default_binding", true, &B::default_binding),
        field("current_binding", true, &B::current_binding),
    };
    return read_nested(v, "struct ShortcutBinding", B{}, fields);
}

std::expected<PostProcessProvider, Error> deserialize_provider(const Value & v) {
    using P = PostProcessProvider;
    // The last four fields may be missing and then keep what P{} gives them.
    static const std::vector<NestedField<P>> fields = {
        field("id", true, &P::id),
        field("label", true, &P::label),
        field("base_url", true, &P::base_url),
        field("allow_base_url_edit", false, &P::allow_base_url_edit),
        field("models_endpoint", false, &P::models_endpoint),
        field("supports_structured_output", false, &P::supports_structured_output),
        field("api_format", false, &P::api_format),
    };
    return read_nested(v, "struct PostProcessProvider", P{}, fields);
}

std::expected<LLMPrompt, Error> deserialize_prompt(const Value & v) {
    using L = LLMPrompt;
    static const std::vector<NestedField<L>> fields = {
        field("id", true, &L::id),
        field("name", true, &L::name),
        field("prompt", true, &L::prompt),
    };
    return read_nested(v, "struct LLMPrompt", L{}, fields);
}

// Unlike the nested records, no key is required here: an empty object or array yields the
// defaults.
std::expected<AppSettings, Error> deserialize_settings(const Value & value) {
    if (value.is_object()) {
        AppSettings s = defaults_of_missing_keys();
        for (const json::Member * m : json::members_by_name(value.as_object())) {
            // Starts as success and stays so when no field matches, which is how unknown keys are
            // ignored.
            Result result;
            // The fields have different types, so the match is found by visiting them all with a
            // generic callback. The tags must be handed on, or read_field would choose by type
            // alone.
            for_each_field(s, [&](std::string_view key, auto & field, auto... tag) {
                if (key == m->name)
                    result = read_field(m->value, field, tag...);
            });
            if (!result)
                return std::unexpected(std::move(result.error()));
        }
        return s;
    }
    if (value.is_array()) {
        const json::Array & elements = value.as_array();
        AppSettings s = defaults_of_missing_keys();
        std::size_t index = 0;
        Result result;
        for_each_field(s, [&](std::string_view, auto & field, auto... tag) {
            // The visit cannot be left early, so after an error the remaining fields are skipped
            // by this test. A short array leaves the later fields at their defaults.
            if (result && index < elements.size())
                result = read_field(elements[index], field, tag...);
            ++index;
        });
        if (!result)
            return std::unexpected(std::move(result.error()));
        // Checked after the fields, so a bad element is reported ahead of a surplus one.
        if (elements.size() > app_settings_field_count)
            return std::unexpected(json::invalid_length(elements.size(), "fewer elements in array"));
        return s;
    }
    return std::unexpected(json::invalid_type(value, "struct AppSettings"));
}

} // namespace sonvera::settings
