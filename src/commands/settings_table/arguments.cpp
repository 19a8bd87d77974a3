/*
 * Turns one named member of a call's arguments into a C++ value. The other readers differ only in
 * the type and JSON converter they give to the shared read step, which takes the required member,
 * converts it and words the rejection; optional_string does its own lookup because a missing
 * member is no error there. Nothing is kept between calls, and a rejection is already the
 * command's answer, so a handler can return it as it is.
 */
#include "commands/settings_table/arguments.h"

#include "json/decode.h"

namespace sonvera::commands::args {
namespace {

template <class T, class Reader> Read<T> read(const Invocation & call, std::string_view key, Reader reader) {
    auto value = required_arg(call, key);
    if (!value)
        return std::unexpected(value.error());
    // A failed lookup above is already an answer and passes through, while a converter gives only
    // a message, which is wrapped here with the key and the command name.
    auto converted = reader(**value);
    if (!converted)
        return std::unexpected(error_answer(invalid_args_text(key, call.command, converted.error().message)));
    return std::move(*converted);
}

} // namespace

Read<bool> boolean(const Invocation & call, std::string_view key) {
    return read<bool>(call, key, [](const json::Value & v) { return json::read_bool(v); });
}

Read<std::uint64_t> u64(const Invocation & call, std::string_view key) {
    return read<std::uint64_t>(call, key, [](const json::Value & v) { return json::read_u64(v); });
}

Read<std::uint32_t> u32(const Invocation & call, std::string_view key) {
    return read<std::uint32_t>(call, key, [](const json::Value & v) { return json::read_u32(v); });
}

Read<float> f32(const Invocation & call, std::string_view key) {
    return read<float>(call, key, [](const json::Value & v) { return json::read_f32(v); });
}

Read<double> f64(const Invocation & call, std::string_view key) {
    return read<double>(call, key, [](const json::Value & v) { return json::read_f64(v); });
}

Read<std::string> string(const Invocation & call, std::string_view key) {
    return read<std::string>(call, key, [](const json::Value & v) { return json::read_string(v); });
}

Read<std::optional<std::string>> optional_string(const Invocation & call, std::string_view key) {
    const json::Value * value = call.args.find(key);
    // So {} and {"path":null} both give an empty optional, while {"path":5} goes on to read_string
    // and is rejected.
    if (!value || value->is_null())
        return std::optional<std::string>();
    auto text = json::read_string(*value);
    if (!text)
        return std::unexpected(error_answer(invalid_args_text(key, call.command, text.error().message)));
    return std::optional<std::string>(std::move(*text));
}

Read<std::vector<std::string>> strings(const Invocation & call, std::string_view key) {
    return read<std::vector<std::string>>(call, key,
                                          [](const json::Value & v) { return json::read_strings(v); });
}

template <class E> Read<E> enumeration(const Invocation & call, std::string_view key) {
    return read<E>(call, key, [](const json::Value & v) { return settings::read_enum<E>(v); });
}

// The template's body is visible only in this file, so each enumeration a handler reads needs a
// line here; without it the handler compiles but fails to link.
template Read<settings::ShortcutActivation> enumeration(const Invocation &, std::string_view);
template Read<settings::LanguageDetectionMode> enumeration(const Invocation &, std::string_view);
template Read<settings::ChineseScript> enumeration(const Invocation &, std::string_view);
template Read<settings::PostProcessApiFormat> enumeration(const Invocation &, std::string_view);
template Read<settings::TranscribeAcceleratorSetting> enumeration(const Invocation &, std::string_view);
template Read<settings::VadBackend> enumeration(const Invocation &, std::string_view);

} // namespace sonvera::commands::args
