/*
 * Turns a conversion job into the argument vector of the child process and reads it back. The
 * writer puts the switch first, then each name followed by its value, and the parser walks the
 * same layout and stops at the first thing it cannot accept. The two must change together, since a
 * name known to only one side is either refused or never sent. The wall-clock limit is not passed
 * on: the parent enforces it, and it stays zero in a parsed job.
 */
#include "convert_child/child_arguments.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace sonvera::convert_child {
namespace {

// Accepts plain decimal digits filling the whole text. "12x" stops before the x and is refused, as
// are "-1", a leading space, an empty text and a number above 64 bits.
std::expected<std::uint64_t, std::string> read_number(std::string_view name, std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::unexpected(fmt::format("{} takes a number, not {:?}", name, text));
    return value;
}

} // namespace

std::vector<std::string> child_arguments(const ChildJob & job) {
    const auto & r = job.request;
    std::vector<std::string> out{std::string(convert_worker_switch),
                                 "--converter",
                                 r.converter,
                                 "--source",
                                 r.source_dir.string(),
                                 "--quantisation",
                                 r.quantisation,
                                 "--output",
                                 r.output.string(),
                                 "--address-space",
                                 std::to_string(job.limits.address_space),
                                 "--cpu-seconds",
                                 std::to_string(job.limits.cpu.count()),
                                 "--file-size",
                                 std::to_string(job.limits.file_size)};
    // Each metadata entry takes three elements, so a value with spaces or an equals sign needs no
    // quoting.
    for (const auto & [key, value] : r.metadata) {
        out.emplace_back("--metadata");
        out.push_back(key);
        out.push_back(value);
    }
    return out;
}

std::expected<ChildJob, std::string> parse_child_arguments(std::span<const char * const> arguments) {
    if (arguments.empty() || std::string_view(arguments[0]) != convert_worker_switch)
        return std::unexpected(fmt::format("the first argument must be {}", convert_worker_switch));
    ChildJob job;
    bool has_output = false, has_source = false;
    for (std::size_t i = 1; i < arguments.size();) {
        const std::string_view name = arguments[i];
        const std::size_t values = name == "--metadata" ? 2 : 1;
        // Checked before any value is read, which keeps arguments[i + 1] and arguments[i + 2] in
        // range. With the switch and "--source" alone, i is 1 and 1 + 1 reaches the size of 2, so
        // the value is lacking.
        if (i + values >= arguments.size())
            return std::unexpected(fmt::format("{} lacks its value", name));
        const std::string_view value = arguments[i + 1];
        if (name == "--converter") {
            job.request.converter = value;
        } else if (name == "--source") {
            job.request.source_dir = std::string(value);
            has_source = true;
        } else if (name == "--quantisation") {
            job.request.quantisation = value;
        } else if (name == "--output") {
            job.request.output = std::string(value);
            has_output = true;
        } else if (name == "--metadata") {
            // A key given twice keeps its last value.
            job.request.metadata[std::string(value)] = arguments[i + 2];
        } else if (name == "--address-space" || name == "--cpu-seconds" || name == "--file-size") {
            auto number = read_number(name, value);
            if (!number)
                return std::unexpected(number.error());
            // Processor seconds are capped at INT32_MAX before the signed conversion: 5000000000
            // becomes 2147483647.
            if (name == "--address-space")
                job.limits.address_space = *number;
            else if (name == "--file-size")
                job.limits.file_size = *number;
            else
                job.limits.cpu = std::chrono::seconds(
                    static_cast<std::int64_t>(std::min<std::uint64_t>(*number, INT32_MAX)));
        } else {
            return std::unexpected(fmt::format("unknown argument {:?}", name));
        }
        i += 1 + values;
    }
    if (!has_source || !has_output || job.request.converter.empty())
        return std::unexpected(std::string("the converter, the source and the output are required"));
    // Limits start at zero, so zero means not given, and an explicit 0 is refused with the same
    // message.
    if (job.limits.address_space == 0 || job.limits.cpu.count() == 0 || job.limits.file_size == 0)
        return std::unexpected(std::string("every limit is required"));
    return job;
}

} // namespace sonvera::convert_child
