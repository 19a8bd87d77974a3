/*
 * Turns a tekken.json vocabulary into pieces and merges. read_tekken_json places the special names
 * first, decodes the ranked tokens from base64, and appends them in printable form. It then asks
 * RankLookup, for each token, which pairs of other tokens join to form it, and writes each pair as
 * a merge. Two forms of a token are in play: raw bytes, on which all splitting and comparing is
 * done, and printable text, which is what the result holds.
 */
#include "model_convert/tekken_vocab.h"

#include "model_convert/byte_level_chars.h"
#include "model_convert/config_json.h"
#include "model_convert/tokenizer_json.h"
#include "model_convert/try_assign.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <unordered_map>

namespace sonvera::model_convert {
namespace {

// Strict base64: whole groups of four, padding only at the end.
std::optional<std::string> base64_decode(std::string_view in) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    if (in.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        // Only the last group may be padded. In `TQ==` pad is 2: T is 19 and Q is 16, the padded
        // places count as 0, and the top byte of the 24-bit group is 77, the letter M. An `=`
        // anywhere else has no value and fails the decode.
        const std::size_t pad = last ? (in[i + 3] == '=') + (in[i + 3] == '=' && in[i + 2] == '=') : 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int v = k >= 4 - pad ? 0 : value(in[i + k]);
            if (v < 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        for (std::size_t k = 0; k < 3 - pad; ++k) {
            out += static_cast<char>(group >> (16 - 8 * k) & 0xFF);
        }
    }
    return out;
}

// What the merges the ranks imply may take in memory; a real tekken vocabulary's take some tens of MiB.
constexpr std::uint64_t tekken_max_merge_bytes = 128ull << 20;

// Polynomial hashes modulo the prime 2^61 - 1, so that every prefix and suffix of a token is looked up
// in constant time instead of being copied and hashed anew.
constexpr std::uint64_t hash_modulus = (1ull << 61) - 1;
constexpr std::uint64_t hash_base = 1'000'003;

// Since 2^61 leaves remainder 1, the bits above the low 61 can simply be added to them: 2^61 + 4
// becomes 4 + 1 = 5. The sum exceeds the modulus by at most 7, so one subtraction finishes the
// job.
std::uint64_t reduce(std::uint64_t v) {
    v = (v & hash_modulus) + (v >> 61);
    return v >= hash_modulus ? v - hash_modulus : v;
}

// Both factors must already be reduced. The product then stays below 2^122, so each half fits in
// 61 bits and their sum fits in 64.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return reduce(static_cast<std::uint64_t>(p & hash_modulus) + static_cast<std::uint64_t>(p >> 61));
}

// Adding 1 makes a zero byte count: a token of one zero byte hashes to 1, while the empty string
// hashes to 0. The cast keeps bytes above 127 from turning negative.
std::uint64_t next_hash(std::uint64_t h, char c) {
    return reduce(mul_mod(h, hash_base) + static_cast<unsigned char>(c) + 1);
}

// The ranks by the hash of their bytes.
class RankLookup {
public:
    explicit RankLookup(const std::vector<std::string> & tokens) : tokens_(tokens) {
        std::size_t longest = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::uint64_t h = 0;
            for (const char c : tokens[i]) {
                h = next_hash(h, c);
            }
            // Tokens whose hashes collide are all kept; find tells them apart by their bytes.
            by_hash_.emplace(h, i);
            longest = std::max(longest, tokens[i].size());
        }
        // powers_[i] is hash_base to the i-th, up to the longest token's length, so halves must
        // not be given anything longer.
        powers_.push_back(1);
        for (std::size_t i = 0; i < longest; ++i) {
            powers_.push_back(mul_mod(powers_.back(), hash_base));
        }
    }

    // The pairs of ranks whose bytes joined are `token`, split at every place, in rank order.
    void halves(std::string_view token, std::vector<std::pair<std::size_t, std::size_t>> & out) {
        out.clear();
        // prefix_[k] becomes the hash of the first k bytes. The buffer is a member so that its
        // memory is reused from one token to the next.
        prefix_.assign(1, 0);
        for (const char c : token) {
            prefix_.push_back(next_hash(prefix_.back(), c));
        }
        const std::size_t n = token.size();
        for (std::size_t k = 1; k < n; ++k) {
            // The whole's hash is the left part's times hash_base^(n - k), plus the right part's,
            // so subtracting the first term leaves the right part's. For `abc` split after `a`,
            // that is prefix_[3] - prefix_[1] * hash_base^2. Adding the modulus first keeps the
            // unsigned difference from wrapping.
            const std::uint64_t right_hash =
                reduce(prefix_[n] + hash_modulus - mul_mod(prefix_[k], powers_[n - k]));
            // Rejects most splits on hashes alone. A matching hash is not yet proof, so find then
            // compares the actual bytes.
            if (!by_hash_.contains(prefix_[k]) || !by_hash_.contains(right_hash)) {
                continue;
            }
            const auto left = find(prefix_[k], token.substr(0, k));
            const auto right = left ? find(right_hash, token.substr(k)) : std::nullopt;
            if (left && right) {
                out.emplace_back(*left, *right);
            }
        }
        // Orders by left rank, then right. If `abc` splits into ranks (9, 4) and (3, 2), the pair
        // (3, 2) comes out first.
        std::ranges::sort(out);
    }

private:
    std::optional<std::size_t> find(std::uint64_t hash, std::string_view bytes) const {
        const auto [first, last] = by_hash_.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            if (tokens_[it->second] == bytes) {
                return it->second;
            }
        }
        return std::nullopt;
    }

    // A reference, not a copy: the token list must outlive the lookup and stay unchanged, because
    // by_hash_ stores positions in it.
    const std::vector<std::string> & tokens_;
    std::unordered_multimap<std::uint64_t, std::size_t> by_hash_;
    std::vector<std::uint64_t> powers_;
    std::vector<std::uint64_t> prefix_;
};

std::expected<std::vector<std::string>, std::string> special_names(const JsonFile & file,
                                                                   std::int64_t & count) {
    const json::Value * specials = member(file.root, "special_tokens");
    if (specials == nullptr) {
        return std::unexpected("tekken.json lists no special tokens (a file older than version 7)");
    }
    if (!specials->is_array() || specials->as_array().size() > static_cast<std::size_t>(max_token_id)) {
        return std::unexpected("tekken.json: special_tokens is not a list of tokens");
    }
    const auto & list = specials->as_array();
    std::vector<std::optional<std::string>> by_rank(list.size());
    for (const auto & s : list) {
        const json::Value * rank = member(s, "rank");
        const json::Value * name = member(s, "token_str");
        if (rank == nullptr || rank->kind() != json::Kind::unsigned_integer || name == nullptr ||
            !name->is_string()) {
            return std::unexpected("tekken.json: a special token lacks its rank or token_str");
        }
        // With as many slots as tokens, each rank in range and none repeated, every slot ends up
        // filled. That is why the loop below can dereference each one without a test. The order in
        // the file does not matter.
        if (rank->as_unsigned() >= list.size() || by_rank[rank->as_unsigned()]) {
            return std::unexpected("tekken.json: the special tokens' ranks are not 0, 1, 2, ...");
        }
        by_rank[rank->as_unsigned()] = name->as_string();
    }
    std::vector<std::string> names;
    for (auto & n : by_rank) {
        names.push_back(std::move(*n));
    }
    if (count < static_cast<std::int64_t>(names.size())) {
        return std::unexpected(
            fmt::format("tekken.json lists {} special tokens, more than its {}", names.size(), count));
    }
    // With 3 names listed and a count of 5, this adds <SPECIAL_3> and <SPECIAL_4>.
    for (auto i = static_cast<std::int64_t>(names.size()); i < count; ++i) {
        names.push_back(fmt::format("<SPECIAL_{}>", i));
    }
    return names;
}

} // namespace

std::expected<TekkenVocab, std::string> read_tekken_json(const std::filesystem::path & path) {
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(path));
    const json::Value * config = member(file.root, "config");
    const json::Value * vocab = member(file.root, "vocab");
    if (config == nullptr || !config->is_object() || vocab == nullptr || !vocab->is_array()) {
        return std::unexpected("tekken.json lacks its config or its vocab list");
    }
    // Stands in for a missing default_num_special_tokens. A special_tokens that is no list counts
    // as 0 here and is refused by special_names below.
    const auto listed = static_cast<std::int64_t>(member(file.root, "special_tokens") != nullptr &&
                                                          member(file.root, "special_tokens")->is_array()
                                                      ? member(file.root, "special_tokens")->as_array().size()
                                                      : 0);
    std::int64_t count = 0, size = -1;
    MODEL_CONVERT_TRY_ASSIGN(count, int_member_or(file, *config, "default_num_special_tokens", listed));
    MODEL_CONVERT_TRY_ASSIGN(size, int_member_or(file, *config, "default_vocab_size", -1));
    if (count < 0 || count > max_token_id) {
        return std::unexpected(fmt::format("tekken.json: {} special tokens is out of range", count));
    }
    TekkenVocab out;
    MODEL_CONVERT_TRY_ASSIGN(out.pieces, special_names(file, count));
    out.special_count = static_cast<std::size_t>(count);
    std::size_t ranks = vocab->as_array().size();
    if (size >= 0) {
        if (size < count) {
            return std::unexpected(fmt::format(
                "tekken.json: a vocabulary of {} is smaller than its {} special tokens", size, count));
        }
        // The vocabulary size includes the special tokens: with a size of 1000 and 100 specials,
        // only the first 900 ranks are kept. A size left at -1 cuts nothing.
        ranks = std::min(ranks, static_cast<std::size_t>(size - count));
    }
    if (ranks > static_cast<std::size_t>(max_token_id)) {
        return std::unexpected(fmt::format("tekken.json: {} ranks is out of range", ranks));
    }
    std::vector<std::string> tokens;
    std::unordered_map<std::string, std::size_t> rank_of;
    // A token's rank is its position in the list.
    for (std::size_t i = 0; i < ranks; ++i) {
        const json::Value * b64 = member(vocab->as_array()[i], "token_bytes");
        auto bytes = b64 != nullptr && b64->is_string() ? base64_decode(b64->as_string()) : std::nullopt;
        if (!bytes) {
            return std::unexpected(fmt::format("tekken.json: rank {} has no valid base64 token_bytes", i));
        }
        // Distinct bytes per rank also mean that RankLookup finds at most one rank for a given
        // half.
        if (const auto [it, added] = rank_of.emplace(*bytes, i); !added) {
            return std::unexpected(
                fmt::format("tekken.json: rank {} repeats the bytes of rank {}", i, it->second));
        }
        tokens.push_back(std::move(*bytes));
    }
    const auto & chars = byte_level_chars();
    const auto text = [&](std::string_view token) {
        std::string s;
        for (const char c : token) {
            s += chars[static_cast<unsigned char>(c)];
        }
        return s;
    };
    rank_of.clear();
    // Rank r ends up as piece first_rank + r, which is how the merge loop gets from a rank to its
    // printable text.
    const std::size_t first_rank = out.pieces.size();
    for (const std::string & token : tokens) {
        out.pieces.push_back(text(token));
    }
    // tokens must not change from here on, as the lookup refers to it.
    RankLookup lookup(tokens);
    std::vector<std::pair<std::size_t, std::size_t>> halves;
    std::uint64_t merge_bytes = 0;
    for (const std::string & token : tokens) {
        lookup.halves(token, halves);
        for (const auto & [l, r] : halves) {
            const std::string & left = out.pieces[first_rank + l];
            const std::string & right = out.pieces[first_rank + r];
            // Added up before the merge is built, so the limit stops the work before the memory is
            // taken. Long tokens with many valid splits are what drive this sum up.
            merge_bytes += sizeof(std::string) + left.size() + right.size() + 17;
            if (merge_bytes > tekken_max_merge_bytes) {
                return std::unexpected(fmt::format(
                    "tekken.json: its ranks imply merges of more than the {} MiB a vocabulary's take",
                    tekken_max_merge_bytes >> 20));
            }
            std::string merge;
            merge.reserve(left.size() + right.size() + 1);
            out.merges.push_back(merge.append(left).append(" ").append(right));
        }
    }
    return out;
}

} // namespace sonvera::model_convert
