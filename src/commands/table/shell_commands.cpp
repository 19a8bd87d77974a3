/*
 * Answers the commands that ask about the machine or open one of the application's folders in the
 * desktop's file manager. The three folder commands share `open_folder` and differ in the function
 * that picks the path and in their error prefixes. Battery detection takes its directory as a
 * parameter, so it can run on a tree other than the system's.
 */
#include "commands/table/shell_commands.h"

#include <desktop/plugins.h>

#include <fstream>

namespace sonvera::commands {

bool has_internal_battery(const std::filesystem::path & power_supply_dir) {
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, and the answer is false.
    std::error_code error;
    for (auto & entry : std::filesystem::directory_iterator(power_supply_dir, error)) {
        // A file that cannot be read leaves its string empty. A battery without a scope file
        // therefore counts as internal, while an entry without a type is passed over.
        std::ifstream type_file(entry.path() / "type");
        std::ifstream scope_file(entry.path() / "scope");
        std::string type, scope;
        std::getline(type_file, type);
        std::getline(scope_file, scope);
        // Peripherals (a mouse, a headset) report scope "Device"; the machine's own battery does not.
        if (type == "Battery" && scope != "Device")
            return true;
    }
    return false;
}

namespace {

// `resolve_error` prefixes the two failures to find a folder, `open_error` a failure to launch.
// `pick` is a plain function pointer, so the lambdas passed in cannot capture anything.
Answer open_folder(const Invocation & call, std::string_view resolve_error, std::string_view open_error,
                   std::filesystem::path (*pick)(const AppPaths &)) {
    auto paths = call.app.state<AppPaths>();
    if (!paths)
        return std::unexpected(error_answer(std::string(resolve_error) + "the data location is not set"));
    auto folder = pick(*paths);
    if (folder.empty())
        return std::unexpected(error_answer(std::string(resolve_error) + "no folder"));
    auto opened = desktop::spawn_detached({"xdg-open", folder.string()});
    if (!opened)
        return std::unexpected(error_answer(std::string(open_error) + opened.error()));
    return "null";
}

} // namespace

void install_shell_commands(CommandTable & table) {
    table.set_handler("is_laptop", [](const Invocation &) -> Answer {
        return has_internal_battery("/sys/class/power_supply") ? "true" : "false";
    });
    table.set_handler("get_model_load_status", [](const Invocation & call) -> Answer {
        // The transcription manager registers itself once the dictation pipeline exists.
        return std::unexpected(error_answer(state_not_managed_text("transcriptionManager", call.command)));
    });
    table.set_handler("open_app_data_dir", [](const Invocation & call) {
        return open_folder(call, "Failed to get app data directory: ", "Failed to open app data directory: ",
                           [](const AppPaths & p) { return p.app_data_dir; });
    });
    table.set_handler("open_recordings_folder", [](const Invocation & call) {
        return open_folder(call, "Failed to get app data directory: ", "Failed to open recordings folder: ",
                           [](const AppPaths & p) {
                               // An empty base must stay empty so that `open_folder` refuses it;
                               // joined, it would become the relative path "recordings".
                               return p.app_data_dir.empty() ? p.app_data_dir : p.app_data_dir / "recordings";
                           });
    });
    table.set_handler("open_log_dir", [](const Invocation & call) {
        return open_folder(call, "Failed to get log directory: ", "Failed to open log directory: ",
                           [](const AppPaths & p) { return p.log_dir; });
    });
}

} // namespace sonvera::commands
