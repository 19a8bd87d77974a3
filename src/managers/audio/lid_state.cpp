/*
 * Asks two sources in turn whether the lid is closed. The ACPI state files are tried first; when
 * none gives a clear answer, and the caller allows it, busctl is run to query logind, and an
 * unknown result from both becomes false.
 */
#include "managers/audio/lid_state.h"

#include "managers/audio/system_tool.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace sonvera::audio {
namespace {

// "state:      closed"
std::optional<bool> acpi_lid_closed(const std::filesystem::path & root) {
    // A missing folder sets the error and yields an end iterator, so the loop is skipped and the
    // answer is unknown.
    std::error_code error;
    for (const auto & entry : std::filesystem::directory_iterator(root, error)) {
        std::ifstream file(entry.path() / "state");
        if (!file)
            continue;
        std::string key, value;
        file >> key >> value;
        if (key != "state:")
            continue;
        if (value == "closed")
            return true;
        if (value == "open")
            return false;
    }
    return std::nullopt;
}

std::optional<bool> logind_lid_closed() {
    auto ran = run_system_tool({"busctl", "get-property", "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "LidClosed"});
    if (!ran || ran->exit_status != 0)
        return std::nullopt;
    // busctl prints the type before the value, so "b true" means closed.
    std::istringstream words(ran->output);
    std::string type, value;
    words >> type >> value;
    if (type != "b")
        return std::nullopt;
    return value == "true";
}

} // namespace

bool lid_closed_in(const std::filesystem::path & acpi_lid_root, bool ask_logind) {
    if (auto acpi = acpi_lid_closed(acpi_lid_root))
        return *acpi;
    if (ask_logind)
        return logind_lid_closed().value_or(false);
    return false;
}

bool is_lid_closed() {
    return lid_closed_in("/proc/acpi/button/lid", true);
}

} // namespace sonvera::audio
