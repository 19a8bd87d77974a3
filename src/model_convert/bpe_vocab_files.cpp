/*
 * Builds a TokenizerJson from separate vocabulary, merge and added-token files.
 * read_bpe_vocab_files() passes one result object through three readers, each of which fills its
 * own list and returns an error text on malformed input. The first error ends the reading, and the
 * partly filled result is dropped. The order of the merges must survive, because a merge's
 * position is its priority when text is encoded.
 */
#include "model_convert/bpe_vocab_files.h"

#include "model_convert/config_json.h"
#include "model_convert/file_reader.h"
#include "model_convert/try_assign.h"

#include <charconv>
#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    // The result is a view into the caller's text and is valid only as long as that text is.
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::expected<void, std::string> read_vocab(const std::filesystem::path & path, TokenizerJson & out) {
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(path));
    for (const auto & m : file.root.as_object()) {
        // The kind is tested before the number is read, and the range while it is still unsigned,
        // so a huge value cannot turn negative in the cast below.
        if (m.value.kind() != json::Kind::unsigned_integer ||
            m.value.as_unsigned() >= static_cast<std::uint64_t>(max_token_id)) {
            return std::unexpected(fmt::format("vocab.json: the piece {:?} has no valid id", m.name));
        }
        out.vocab.push_back({m.name, static_cast<std::int64_t>(m.value.as_unsigned()), 0});
    }
    return {};
}

// What the merges may take in memory; a real merges.txt's take some ten MiB.
constexpr std::uint64_t max_merge_bytes = 128ull << 20;

std::expected<void, std::string> read_merges(const std::filesystem::path & path, TokenizerJson & out) {
    std::string text;
    MODEL_CONVERT_TRY_ASSIGN(text, read_text_file(path, max_json_file));
    std::uint64_t merge_bytes = 0;
    std::string_view rest = text;
    for (bool first = true; !rest.empty(); first = false) {
        const auto end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        // A last line without a line end has `end` at npos; the whole rest is then the line, and
        // the empty view ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Only the first line can be a version header. A later line that starts with # is an
        // ordinary merge of that character.
        if (line.empty() || (first && line.starts_with("#version"))) {
            continue;
        }
        // Short lines cost far more as strings than as text, so the file size alone would not
        // bound the memory. With a 32-byte std::string, the line "a b" counts as 64 + 3 = 67
        // bytes.
        merge_bytes += 2 * sizeof(std::string) + line.size(); // the text and its share of the list's growth
        if (merge_bytes > max_merge_bytes) {
            return std::unexpected(
                fmt::format("merges.txt: its merges take more than the {} MiB a vocabulary's take",
                            max_merge_bytes >> 20));
        }
        // Skipped blank lines take no position, so the index in this list is the merge's rank.
        out.merges.emplace_back(line);
    }
    return {};
}

std::expected<void, std::string> read_added(const std::filesystem::path & path, TokenizerJson & out) {
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(path));
    const json::Value * decoder = member(file.root, "added_tokens_decoder");
    if (decoder == nullptr) {
        return {};
    }
    if (!decoder->is_object()) {
        return std::unexpected("tokenizer_config.json: added_tokens_decoder is not a map");
    }
    for (const auto & m : decoder->as_object()) {
        // The ids are the map's keys and therefore strings. The whole key must parse: "12a" stops
        // before its end, an empty key sets `ec`, and "-5" parses but is refused as negative.
        std::int64_t id = -1;
        const auto [end, ec] = std::from_chars(m.name.data(), m.name.data() + m.name.size(), id);
        const json::Value * content = member(m.value, "content");
        const json::Value * special = member(m.value, "special");
        if (ec != std::errc{} || end != m.name.data() + m.name.size() || id < 0 || id >= max_token_id ||
            content == nullptr || !content->is_string()) {
            return std::unexpected(fmt::format(
                "tokenizer_config.json: the added token {:?} lacks a valid id or content", m.name));
        }
        // A missing or non-boolean "special" counts as false, unlike a missing id or content,
        // which is an error.
        out.added.push_back(
            {id, content->as_string(), special != nullptr && special->is_bool() && special->as_bool()});
    }
    return {};
}

} // namespace

std::expected<TokenizerJson, std::string> read_bpe_vocab_files(const std::filesystem::path & dir) {
    TokenizerJson out;
    out.model_type = "BPE";
    if (auto ok = read_vocab(dir / "vocab.json", out); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = read_merges(dir / "merges.txt", out); !ok) {
        return std::unexpected(ok.error());
    }
    // A directory without this file is accepted and simply yields no added tokens.
    if (std::filesystem::exists(dir / "tokenizer_config.json")) {
        if (auto ok = read_added(dir / "tokenizer_config.json", out); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return out;
}

} // namespace sonvera::model_convert
