#pragma once
// The conversion child's argument vector: its switch first, then named values, one element each, so
// that no path or key is ever split or read by a shell.

#include "convert_child/conversion_limits.h"
#include "model_convert/convert.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::convert_child {

// Only the first argument is compared with it, as with the transcription worker's.
inline constexpr std::string_view convert_worker_switch = "--convert-worker";

struct ChildJob {
    model_convert::ConvertRequest request;
    ConversionLimits limits;
};

// The arguments after the program's name, the switch included.
std::vector<std::string> child_arguments(const ChildJob & job);

// The job from the arguments after the program's name, or what is wrong with them.
std::expected<ChildJob, std::string> parse_child_arguments(std::span<const char * const> arguments);

} // namespace sonvera::convert_child
