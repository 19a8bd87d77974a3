/*
 * Identifies an executable by path, device and inode, so a later check can tell whether the path
 * still leads to the same file. The running executable's identity is read once and compared with a
 * fresh stat.
 */
#include "engine_supervisor/executable_identity.h"

#include "engine_supervisor/child_process.h"
#include "engine_supervisor/log.h"

#include <sys/stat.h>

#include <cerrno>

namespace sonvera::engine_supervisor {

std::expected<ExecutableIdentity, std::string> identify_executable(const std::string & path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(os_error_text(errno));
    // The device number keeps its low 32 bits, read as signed: 0x80000001 becomes -2147483647.
    // Both sides of the comparison are converted here, so they agree.
    return ExecutableIdentity{path, static_cast<std::int64_t>(static_cast<std::int32_t>(status.st_dev)),
                              static_cast<std::uint64_t>(status.st_ino)};
}

const std::optional<ExecutableIdentity> & current_exe_identity() {
    // Initialised once, even with concurrent first calls. A failure is kept too and not tried
    // again.
    static const std::optional<ExecutableIdentity> identity = []() -> std::optional<ExecutableIdentity> {
        auto path = running_executable_path();
        auto found = path ? identify_executable(*path) : std::unexpected(path.error());
        if (!found) {
            log(spdlog::level::warn, "Could not identify Tarvo's executable: {}", found.error());
            return std::nullopt;
        }
        return *found;
    }();
    return identity;
}

std::expected<void, std::string> check_executable_unchanged(const ExecutableIdentity & identity) {
    const auto now = identify_executable(identity.path);
    if (!now || now->device != identity.device || now->inode != identity.inode)
        return std::unexpected(std::string(executable_replaced_text));
    return {};
}

} // namespace sonvera::engine_supervisor
