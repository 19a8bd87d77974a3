/*
 * Finds the process that holds Secure Event Input by running two tools through a ProgramRunner:
 * ioreg's listing yields the process id, and ps turns that into a name. The parsers work on plain
 * text and can be exercised without running either tool. A missing id means no holder, whereas a
 * missing name still gives a holder, under the exited-process name.
 */
#include "secure_input/holder.h"

#include "managers/audio/system_tool.h"

#include <charconv>

namespace sonvera::secure_input {

std::optional<std::int32_t> holder_pid_from_registry(std::string_view listing) {
    constexpr std::string_view key = "\"kCGSSessionSecureInputPID\"=";
    while (!listing.empty()) {
        auto end = listing.find('\n');
        auto line = listing.substr(0, end);
        // A last line without a newline leaves the listing empty, which ends the loop after that
        // line.
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        auto at = line.find(key);
        if (at == std::string_view::npos)
            continue;
        auto digits = line.substr(at + key.size());
        std::size_t count = 0;
        while (count < digits.size() && digits[count] >= '0' && digits[count] <= '9')
            ++count;
        std::int32_t pid = 0;
        auto [ptr, error] = std::from_chars(digits.data(), digits.data() + count, pid);
        // The first line with the key decides, even when its value is unusable. "=none" has no
        // digits and 99999999999 overflows 32 bits; both answer none and no later line is tried.
        if (count == 0 || error != std::errc() || ptr != digits.data() + count)
            return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

std::string process_name_from_ps(std::string_view output) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!output.empty() && blank(output.front()))
        output.remove_prefix(1);
    // Trimming the end matters too, since ps closes its line with a newline that would otherwise
    // become part of the name.
    while (!output.empty() && blank(output.back()))
        output.remove_suffix(1);
    if (output.empty())
        return std::string(exited_process_name);
    auto slash = output.rfind('/');
    return std::string(slash == std::string_view::npos ? output : output.substr(slash + 1));
}

ProgramRunner system_runner() {
    return [](const std::vector<std::string> & argv) -> std::optional<std::string> {
        auto ran = audio::run_system_tool(argv);
        if (!ran)
            return std::nullopt;
        return std::move(ran->output);
    };
}

std::optional<Holder> find_secure_input_holder(const ProgramRunner & run) {
    auto listing = run({"ioreg", "-l", "-w", "0"});
    if (!listing)
        return std::nullopt;
    auto pid = holder_pid_from_registry(*listing);
    if (!pid)
        return std::nullopt;
    auto named = run({"ps", "-o", "comm=", "-p", std::to_string(*pid)});
    return Holder{*pid, process_name_from_ps(named ? *named : std::string())};
}

std::optional<Holder> find_secure_input_holder() {
    return find_secure_input_holder(system_runner());
}

SecureInputProbe system_probe() {
    return SecureInputProbe{[] { return false; }, [] { return find_secure_input_holder(); }};
}

} // namespace sonvera::secure_input
