#pragma once
// Reading a command's arguments: each by its camel-case key, converted to its type, or the call's
// "invalid args" rejection (already the JSON answer).

#include "commands/table/command_table.h"
#include "settings/enums.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::commands::args {

template <class T> using Read = std::expected<T, std::string>;

Read<bool> boolean(const Invocation & call, std::string_view key);
Read<std::uint64_t> u64(const Invocation & call, std::string_view key);
Read<std::uint32_t> u32(const Invocation & call, std::string_view key);
Read<float> f32(const Invocation & call, std::string_view key);
Read<double> f64(const Invocation & call, std::string_view key);
Read<std::string> string(const Invocation & call, std::string_view key);
// null and a missing member both read as none.
Read<std::optional<std::string>> optional_string(const Invocation & call, std::string_view key);
Read<std::vector<std::string>> strings(const Invocation & call, std::string_view key);
// The enumeration's strict reader: a name, or an object whose one member is a name holding null.
template <class E> Read<E> enumeration(const Invocation & call, std::string_view key);

} // namespace sonvera::commands::args
