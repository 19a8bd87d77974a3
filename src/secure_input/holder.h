#pragma once
// Who holds Secure Event Input: the process id that the I/O registry lists, named by `ps`.

#include "secure_input/state.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::secure_input {

inline constexpr std::string_view exited_process_name = "(process no longer running)";

// The digits after the first "kCGSSessionSecureInputPID"= of the registry listing.
std::optional<std::int32_t> holder_pid_from_registry(std::string_view listing);
// The last path component of `ps -o comm=` output, or the exited-process name when it is empty.
std::string process_name_from_ps(std::string_view output);

// Runs a program by argv and answers its standard output; none when it cannot be run.
using ProgramRunner = std::function<std::optional<std::string>(const std::vector<std::string> & argv)>;
ProgramRunner system_runner();

std::optional<Holder> find_secure_input_holder(const ProgramRunner & run);
std::optional<Holder> find_secure_input_holder();

} // namespace sonvera::secure_input
