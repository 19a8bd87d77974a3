/*
 * Turns a logging spec into a list of per-target limits and answers whether a record may reach the
 * console. The environment value is checked for usable text, parsed into directives, and sorted by
 * prefix length; allows then reads that list from the back. Each path that builds a filter goes
 * through finished, because the lookup depends on its order. A bad value does not stop start-up:
 * it gives the info-level fallback and a warning for the caller to log.
 */
#include "logging/console_filter.h"

#include "logging/levels.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

namespace sonvera::logging {
namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The limit is the index in the table, from 0 for off to 5 for trace, so the order of the names
// matters. Just the input's letters are lowered, so the table must stay in lower case.
std::optional<std::uint8_t> level_limit(std::string_view name) {
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (std::uint8_t i = 0; i < std::size(names); ++i) {
        if (name.size() == names[i].size() &&
            std::equal(name.begin(), name.end(), names[i].begin(),
                       [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
            return i;
    }
    return std::nullopt;
}

ConsoleFilter finished(std::vector<FilterDirective> directives, std::optional<std::string> pattern) {
    // A spec without directives, such as "/x" or ",", lets errors through for every target. This
    // differs from the info fallback used for an unset or blank value.
    if (directives.empty())
        directives.push_back({std::nullopt, 1});
    // The sort must be stable: among prefixes of equal length the later directive stays later and
    // wins in allows. With "info,debug" the limit is debug.
    std::stable_sort(directives.begin(), directives.end(), [](const auto & a, const auto & b) {
        return (a.target_prefix ? a.target_prefix->size() : 0) <
               (b.target_prefix ? b.target_prefix->size() : 0);
    });
    return {std::move(directives), std::move(pattern)};
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t extra = lead < 0x80             ? 0
                                  : (lead & 0xE0) == 0xC0 ? 1
                                  : (lead & 0xF0) == 0xE0 ? 2
                                  : (lead & 0xF8) == 0xF0 ? 3
                                                          : 4;
        // Catches a character cut off by the end of the text: in 5 bytes, a two-byte lead at index
        // 4 gives 4 + 1 >= 5. For a plain ASCII byte the added 1 keeps the test false.
        if (extra == 4 || i + extra >= text.size() + (extra == 0 ? 1 : 0))
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

bool ConsoleFilter::allows(std::string_view target, spdlog::level::level_enum level) const {
    for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
        // This is a plain text prefix, so "net" also covers "network".
        if (!it->target_prefix || target.starts_with(*it->target_prefix)) {
            // The first match from the back decides even when it refuses; a shorter prefix with a
            // higher limit is not consulted.
            return level_number(level) <= it->limit;
        }
    }
    // Reached when the spec names just other targets: "net=debug" alone silences everything
    // outside "net".
    return false;
}

std::expected<ConsoleFilter, std::string> parse_console_filter(std::string_view spec) {
    const std::size_t slash = spec.find('/');
    // The first slash starts the regex and a second is refused, so the expression itself cannot
    // contain one.
    if (slash != std::string_view::npos && spec.find('/', slash + 1) != std::string_view::npos)
        return std::unexpected(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
    const std::string_view list = spec.substr(0, slash);

    std::vector<FilterDirective> directives;
    std::size_t start = 0;
    // The last item sets start to size + 1, which ends the loop. An empty list gets one pass whose
    // blank item is skipped.
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view item = trimmed(list.substr(start, comma - start));
        start = comma + 1;
        if (item.empty())
            continue;
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            // A bare word is tried as a level first and otherwise taken as a target at trace.
            // "net,warn" gives "net" limit 5 and all other targets limit 2.
            if (auto limit = level_limit(item))
                directives.push_back({std::nullopt, *limit});
            else
                directives.push_back({std::string(item), 5});
            continue;
        }
        const std::string_view target = item.substr(0, equals);
        const std::string_view level = trimmed(item.substr(equals + 1));
        if (level.find('=') != std::string_view::npos)
            return std::unexpected(fmt::format("invalid logging spec '{}'", item));
        // "net=" means the same as "net": everything from that target.
        if (level.empty()) {
            directives.push_back({std::string(target), 5});
            continue;
        }
        const auto limit = level_limit(level);
        if (!limit)
            return std::unexpected(fmt::format("invalid logging spec '{}'", level));
        directives.push_back({std::string(target), *limit});
    }

    std::optional<std::string> pattern;
    if (slash != std::string_view::npos) {
        RE2::Options options;
        options.set_log_errors(false);
        const std::string_view expression = spec.substr(slash + 1);
        // Compiled just to reject a bad expression; the text is what the filter keeps. Error
        // logging is off because the caller gets the message in the result.
        RE2 compiled(re2::StringPiece(expression.data(), expression.size()), options);
        if (!compiled.ok())
            return std::unexpected(fmt::format("invalid regex filter - {}", compiled.error()));
        pattern = std::string(expression);
    }
    return finished(std::move(directives), std::move(pattern));
}

ConsoleFilterBuild console_filter_from(const char * value) {
    // Limit 3 is info, for every target.
    const ConsoleFilter fallback = finished({{std::nullopt, 3}}, std::nullopt);
    if (value == nullptr || !valid_utf8(value) || trimmed(value).empty())
        return {fallback, std::nullopt};
    auto parsed = parse_console_filter(value);
    if (parsed)
        return {std::move(*parsed), std::nullopt};
    return {fallback,
            fmt::format("Ignoring invalid {} value '{}' ({}); console logging falls back to the info "
                        "level",
                        log_filter_variable, value, parsed.error())};
}

ConsoleFilterBuild build_console_filter() {
    return console_filter_from(std::getenv(log_filter_variable));
}

ConsoleFilter with_target_limit(ConsoleFilter filter, std::string_view target, spdlog::level::level_enum level) {
    // Appended last, so after the stable sort it overrides an existing directive for the same
    // target. Directives with longer prefixes still win for the targets they match.
    filter.directives.push_back({std::string(target), level_number(level)});
    return finished(std::move(filter.directives), std::move(filter.message_pattern));
}

} // namespace sonvera::logging
