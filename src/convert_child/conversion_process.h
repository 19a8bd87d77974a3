#pragma once
// The application's side of a checkpoint conversion: the converter runs in a child process of the same
// executable, under limits of its own and with a private temporary folder, so that a stranger's file
// that crashes, loops or swells the converter fails the conversion and nothing else.

#include "convert_child/conversion_limits.h"
#include "model_convert/convert.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace sonvera::convert_child {

struct ConversionLaunch {
    std::string program;                     // empty: the running executable
    std::optional<ConversionLimits> limits;  // none: limits_for the checkpoint and this machine
    std::chrono::milliseconds poll{50};      // how often a cancel is looked for
    std::function<void(int pid)> on_started; // told the child's process id, for watching it
};

// What became of a conversion that did not complete.
struct ConversionFailure {
    enum class Kind { cancelled, failed } kind = Kind::failed;
    std::string reason; // for `failed`: why, in words for the user ("it crashed (signal 11, SIGSEGV)")
};

// Runs the conversion of `request` in a child and gives its result. `progress` gets the child's
// reports; `cancelled` is asked every `poll` and ends the child at once. Whatever the outcome but
// success, neither `request.output` nor its partial file is left, and the temporary folder is removed.
std::expected<void, ConversionFailure>
convert_in_child(const ConversionLaunch & launch, const model_convert::ConvertRequest & request,
                 const std::function<void(const model_convert::ConvertProgress &)> & progress,
                 const std::function<bool()> & cancelled);

} // namespace sonvera::convert_child
