/*
 * Chooses the command that opens the sound settings, first by the names the desktop gives itself,
 * then from a general list of mixers. The caller's finder decides what counts as installed, so the
 * choice itself never touches the file system; program_on_path has the right shape to serve as
 * that finder. Table order is order of preference, and the first installed match wins.
 */
#include "app/sound_settings.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

namespace sonvera::app {
namespace {

struct Launcher {
    // The rows are built from literals, so the view stays valid.
    std::string_view desktop; // as XDG_CURRENT_DESKTOP names it, compared without case
    std::vector<std::string> argv;
};

const std::vector<Launcher> & desktop_launchers() {
    // clang-format off
    static const std::vector<Launcher> launchers = {
        {"gnome", {"gnome-control-center", "sound"}},
        {"unity", {"gnome-control-center", "sound"}},
        {"budgie", {"gnome-control-center", "sound"}},
        {"kde", {"systemsettings", "kcm_pulseaudio"}},
        {"kde", {"systemsettings5", "kcm_pulseaudio"}},
        {"x-cinnamon", {"cinnamon-settings", "sound"}},
        {"cinnamon", {"cinnamon-settings", "sound"}},
        {"mate", {"mate-volume-control"}},
        {"xfce", {"pavucontrol", "--tab=4"}},
        {"lxqt", {"pavucontrol-qt"}},
    };
    // clang-format on
    return launchers;
}

// Mixers that serve on any desktop, tried when the desktop has none of its own.
const std::vector<std::vector<std::string>> & any_desktop_mixers() {
    static const std::vector<std::vector<std::string>> mixers = {
        {"pavucontrol", "--tab=4"},
        {"pavucontrol-qt"},
        {"gnome-control-center", "sound"},
    };
    return mixers;
}

// Folds ASCII letters only, whatever the locale. The length check comes first and keeps b[i] in
// range.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

// A name with a slash is refused, as it would be a path and not something to search PATH for.
bool program_on_path(std::string_view program) {
    const char * path = std::getenv("PATH");
    if (!path || program.empty() || program.find('/') != std::string_view::npos)
        return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        // Without a further colon, substr takes all that is left. "/usr/bin::/bin" yields
        // "/usr/bin", an empty part that is skipped, and "/bin".
        auto colon = rest.find(':');
        auto folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty())
            continue;
        auto candidate = std::filesystem::path(folder) / program;
        std::error_code ec;
        // Folders can carry the execute bit too, so the file type is checked as well; the error
        // code keeps an unreadable entry from throwing.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

std::optional<std::vector<std::string>> sound_settings_command(std::string_view current_desktop,
                                                               const ProgramFinder & installed) {
    std::string_view rest = current_desktop;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto name = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // For "ubuntu:GNOME", "ubuntu" matches no row and "GNOME" then finds its launcher. Rows
        // sharing a name are tried in turn, so KDE gets systemsettings before systemsettings5.
        for (const auto & launcher : desktop_launchers())
            if (same_name(launcher.desktop, name) && installed(launcher.argv.front()))
                return launcher.argv;
    }
    for (const auto & mixer : any_desktop_mixers())
        if (installed(mixer.front()))
            return mixer;
    return std::nullopt;
}

} // namespace sonvera::app
