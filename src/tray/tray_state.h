#pragma once
// The tray's shared state and what it reads and acts on. Any thread may ask for a refresh; the icon and
// its menu are touched on the main thread only.

#include <tray/status_icon.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class App;
}

namespace sonvera::systray {

inline constexpr std::string_view tray_target = "tarvo_app_lib::tray";
inline constexpr std::string_view app_target = "tarvo_app_lib";
inline constexpr std::string_view TRAY_VERSION_LABEL = "Sonvera v1.0.2";

enum class TrayIconState : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

struct TrayModelEntry {
    std::string id;
    std::string name;
    friend bool operator==(const TrayModelEntry &, const TrayModelEntry &) = default;
};

// Everything the menu shows; compared as one unit.
struct TrayMenuPart {
    std::string selected_model;
    std::vector<TrayModelEntry> models;
    std::string app_language;
    bool busy = false;
    bool file_transcribing = false;
    bool secure_input_warning = false;
    bool model_loaded = false;
    bool update_checks_enabled = true;
    friend bool operator==(const TrayMenuPart &, const TrayMenuPart &) = default;
};

struct TrayMenuSnapshot {
    TrayMenuPart menu;
    std::string icon_path; // relative to the resource folder
};

struct TrayState {
    std::mutex mutex;
    std::uint64_t generation = 0;
    TrayIconState icon_state = TrayIconState::Idle;
    std::optional<TrayMenuSnapshot> pending;
    std::uint64_t pending_generation = 0;
    bool apply_pending = false;
    std::optional<TrayMenuPart> applied_menu;
    std::optional<std::string> applied_icon_path;
    std::map<std::string, ::tray::Image> icon_cache;
};

// The settings fields the tray reads.
struct TraySettings {
    std::string selected_model;
    std::string app_language = "en";
    bool update_checks_enabled = true;
    bool show_tray_icon = true;
};

struct AvailableModel {
    std::string id;
    std::string name;
    bool is_downloaded = false;
};

// The history's newest completed dictation.
struct LastTranscript {
    std::string transcription_text;
    std::optional<std::string> post_processed_text;
};

using Outcome = std::expected<void, std::string>;

// What the tray reads and calls. Each source answers "nothing there" until its owner is wired in.
struct TraySources {
    std::function<TraySettings()> settings = [] { return TraySettings{}; };
    std::function<bool()> main_window_is_light = [] { return false; };
    std::function<bool()> shortcuts_blocked = [] { return false; };
    std::function<bool()> model_loaded = [] { return false; };
    std::function<bool()> file_transcribing = [] { return false; };
    std::function<std::vector<AvailableModel>()> available_models = [] {
        return std::vector<AvailableModel>{};
    };
    std::function<bool()> update_checks_locked = [] { return false; };
    std::function<std::expected<::tray::Image, std::string>(const std::string & path)> load_icon;
    std::function<Outcome(std::function<void()>)> post_to_main;

    std::function<void()> quit = [] {};
    std::function<void()> cancel_current_operation = [] {};
    std::function<void()> show_main_window = [] {};
    // Sends an event with a null payload to every window.
    std::function<void(std::string_view event)> emit_to_all = [](std::string_view) {};
    std::function<Outcome()> release_model = [] { return Outcome{}; };
    std::function<std::expected<std::optional<LastTranscript>, std::string>()> latest_completed_entry = [] {
        return std::expected<std::optional<LastTranscript>, std::string>(std::nullopt);
    };
    std::function<Outcome(const std::string & text)> copy_to_clipboard = [](const std::string &) {
        return Outcome{};
    };
    std::function<Outcome(const std::string & model_id)> switch_active_model = [](const std::string &) {
        return Outcome(std::unexpected(std::string("Model switching is not available")));
    };
    // Runs work on a detached thread of its own.
    std::function<void(std::function<void()>)> start_thread;
    bool no_tray = false; // the command line carried "no-tray"
};

// The names of the sources that were left empty or still answer "nothing there".
std::vector<std::string> unconnected_hooks(const TraySources & sources);

// One per application, in the managed state.
struct Tray : std::enable_shared_from_this<Tray> {
    TraySources sources;
    TrayState state;
    std::unique_ptr<::tray::StatusIcon> icon; // main thread only
    std::atomic<bool> has_icon{false};
    std::atomic<bool> visible{false};
};

std::shared_ptr<Tray> tray_of(desktop::App & app);

// The mutex; a throwing holder cannot leave it locked, so there is nothing to recover here.
std::unique_lock<std::mutex> lock_tray_state(TrayState & state);

TrayMenuSnapshot build_tray_snapshot(Tray & tray, TrayIconState state);
void sync_tray(Tray & tray);
void set_tray_state(Tray & tray, TrayIconState state);
void dispatch_tray_apply(const std::shared_ptr<Tray> & tray);
void apply_tray_menu(Tray & tray);

// The menu as it is built for a menu part, with the tooltip.
struct BuiltMenu {
    std::vector<::tray::MenuEntry> entries;
    std::string tooltip;
};
BuiltMenu build_tray_menu(const TrayMenuPart & menu, bool update_checks_locked);

void handle_tray_menu_event(const std::shared_ptr<Tray> & tray, const std::string & id);
void switch_model_from_tray(Tray & tray, const std::string & model_id);
void set_tray_visibility(Tray & tray, bool visible);
void recreate_tray_icon(Tray & tray);

// Creates the icon on the main thread with the Idle icon for the current theme and publishes the first
// snapshot; hides it when the setting says so. `make_icon` is the platform's constructor.
using IconFactory = std::function<std::expected<std::unique_ptr<::tray::StatusIcon>, std::string>(
    const ::tray::Image & icon, const std::string & tooltip, ::tray::MenuHandler handler)>;
void create_tray_icon(const std::shared_ptr<Tray> & tray, const IconFactory & make_icon);

// App-handle forms for callers elsewhere; each does nothing before the tray state exists.
void sync_tray(desktop::App & app);
void set_tray_state(desktop::App & app, TrayIconState state);
// The icon state the tray shows; none before the tray state exists.
std::optional<TrayIconState> tray_icon_state(desktop::App & app);
void set_tray_visibility(desktop::App & app, bool visible);
void recreate_tray_icon(desktop::App & app);
// Takes the icon down with what it keeps on disk, at the end of the main loop; main thread only.
void remove_tray_icon(desktop::App & app);

// Whether the user can reach the app through the tray: the icon exists, is not hidden, and a tray host
// (a StatusNotifierWatcher) is there to show it. Any thread.
bool tray_shown(desktop::App & app);

} // namespace sonvera::systray
