#pragma once

// Reading the makers' JSON side files (config.json, generation_config.json, tokenizer.json) with the
// application's strict reader, and typed member reads whose errors name the file and the member.

#include "json/value.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

// The largest side file read: real tokenizers are a few megabytes.
inline constexpr std::uint64_t max_json_file = 64ull << 20;
// The most its value tree may take in memory: a large vocabulary's tokenizer.json (a quarter of a million
// pieces and their merges) takes under 200 MiB.
inline constexpr std::uint64_t max_json_tree = 256ull << 20;

struct JsonFile {
    std::string name; // for messages: the file's name
    json::Value root; // an object
};

std::expected<JsonFile, std::string> read_json_file(const std::filesystem::path & path);

// The member `key` of an object; nullptr when absent or null (both mean "not set" in these files).
const json::Value * member(const json::Value & object, std::string_view key);

std::expected<std::int64_t, std::string> int_member(const JsonFile & file, const json::Value & object,
                                                    std::string_view key);
std::expected<std::int64_t, std::string> int_member_or(const JsonFile & file, const json::Value & object,
                                                       std::string_view key, std::int64_t fallback);
std::expected<double, std::string> number_member_or(const JsonFile & file, const json::Value & object,
                                                    std::string_view key, double fallback);
std::expected<std::string, std::string> string_member_or(const JsonFile & file, const json::Value & object,
                                                         std::string_view key, std::string_view fallback);
std::expected<bool, std::string> bool_member_or(const JsonFile & file, const json::Value & object,
                                                std::string_view key, bool fallback);
// A list of integers; an absent member gives nothing (so callers can fall back as they need).
std::expected<std::optional<std::vector<std::int64_t>>, std::string>
int_list_member(const JsonFile & file, const json::Value & object, std::string_view key);

// An integer that is either a number or a list whose first element is one (transformers allows both).
std::expected<std::int64_t, std::string> first_int_member(const JsonFile & file, const json::Value & object,
                                                          std::string_view key);

// Typed reads of one file that go on past an error and keep the first, for converters that read many
// keys before they check.
struct ConfigReader {
    const JsonFile & file;
    std::string error;

    template <typename T> T keep(std::expected<T, std::string> v, T fallback) {
        if (!v) {
            if (error.empty())
                error = v.error();
            return fallback;
        }
        return *v;
    }
    std::int64_t integer(const json::Value & o, std::string_view key) {
        return keep(int_member(file, o, key), {});
    }
    std::int64_t integer_or(const json::Value & o, std::string_view key, std::int64_t fallback) {
        return keep(int_member_or(file, o, key, fallback), {});
    }
    bool boolean_or(const json::Value & o, std::string_view key, bool fallback) {
        return keep(bool_member_or(file, o, key, fallback), false);
    }
    std::string text_or(const json::Value & o, std::string_view key, std::string_view fallback) {
        return keep(string_member_or(file, o, key, fallback), std::string());
    }
};

// An integer value fitting a 32-bit field of the model file.
std::expected<std::uint32_t, std::string> to_u32(std::int64_t value, std::string_view what);
std::expected<std::int32_t, std::string> to_i32(std::int64_t value, std::string_view what);

} // namespace sonvera::model_convert
