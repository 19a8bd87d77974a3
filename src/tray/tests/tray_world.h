/*
 * Gives the tray tests a complete set of fake sources, a main thread run by hand and a readable
 * log. Fields of TrayWorld are what the sources return, so a test changes a field and asks for a
 * refresh to see its effect. Work posted to the main thread waits in main_queue until run_main,
 * which lets a test look at the state in between. Log lines go to one ring shared by the whole
 * process, so a test calls clear_log before the step whose output it wants to check.
 */
#pragma once
// A tray on the test double with a hand-run main-thread queue and a log that can be read back.

#include "tray/tray_state.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <set>

namespace sonvera::systray::testing {

// Made on first use and kept for the process, with a logger on it as spdlog's default. The trace
// level is needed for "nothing changed" to be kept, and the pattern gives lines like
// "name|level|text", which tests compare literally.
inline std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink() {
    static auto sink = [] {
        auto made = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        made->set_pattern("%n|%l|%v");
        auto logger = std::make_shared<spdlog::logger>("tarvo_app_lib", made);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        return made;
    }();
    return sink;
}

// The sources capture this, so a world must stay where it was built and must not be copied or
// moved. icon is a borrowed pointer to the double that tray owns, null until create_icon.
struct TrayWorld {
    std::shared_ptr<Tray> tray = std::make_shared<Tray>();
    ::tray::FakeStatusIcon * icon = nullptr;
    std::deque<std::function<void()>> main_queue;
    TraySettings settings;
    bool light = false, blocked = false, loaded = false, transcribing = false, locked = false,
         post_fails = false;
    std::vector<AvailableModel> models;
    std::set<std::string> missing_icons;
    std::vector<std::string> loaded_icons, emitted, calls;

    TrayWorld() {
        log_sink();
        auto & s = tray->sources;
        s.settings = [this] { return settings; };
        s.main_window_is_light = [this] { return light; };
        s.shortcuts_blocked = [this] { return blocked; };
        s.model_loaded = [this] { return loaded; };
        s.file_transcribing = [this] { return transcribing; };
        s.available_models = [this] { return models; };
        s.update_checks_locked = [this] { return locked; };
        s.load_icon = [this](const std::string & path) -> std::expected<::tray::Image, std::string> {
            // Recorded before the check, so failed loads are counted too.
            loaded_icons.push_back(path);
            if (missing_icons.contains(path))
                return std::unexpected(std::string("No such file"));
            ::tray::Image image{1, 1, {1, 2, 3, 4}};
            // Makes images of paths with different lengths differ: "resources/tray_idle.png" gives
            // 23, "resources/tray_recording.png" 28.
            image.rgba[0] = static_cast<std::uint8_t>(path.size());
            return image;
        };
        s.post_to_main = [this](std::function<void()> work) -> Outcome {
            if (post_fails)
                return std::unexpected(std::string("loop gone"));
            main_queue.push_back(std::move(work));
            return {};
        };
        s.show_main_window = [this] { calls.push_back("show_main_window"); };
        s.quit = [this] { calls.push_back("quit"); };
        s.cancel_current_operation = [this] { calls.push_back("cancel"); };
        s.emit_to_all = [this](std::string_view event) { emitted.emplace_back(event); };
        // Runs the work at once on the calling thread, so a model switch is finished when the menu
        // handler returns.
        s.start_thread = [this](std::function<void()> work) {
            calls.push_back("thread");
            work();
        };
    }

    void create_icon() {
        create_tray_icon(tray,
                         [this](const ::tray::Image &, const std::string &, ::tray::MenuHandler)
                             -> std::expected<std::unique_ptr<::tray::StatusIcon>, std::string> {
                             auto made = std::make_unique<::tray::FakeStatusIcon>();
                             // Taken before the move, which hands ownership to the tray and
                             // empties made.
                             icon = made.get();
                             return std::unique_ptr<::tray::StatusIcon>(std::move(made));
                         });
    }

    void run_main() {
        while (!main_queue.empty()) {
            auto work = std::move(main_queue.front());
            // Removed before it runs, so work that posts more leaves the queue intact, and the
            // loop runs the new work as well.
            main_queue.pop_front();
            work();
        }
    }

    // Top-level entries only, without the models in the submenu; an idle menu starts "version",
    // "-", "copy_last_transcript". Needs create_icon first.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (auto & entry : icon->menu)
            out.push_back(entry.kind == ::tray::MenuEntry::Kind::separator ? "-" : entry.id);
        return out;
    }

    // Empty while no icon has been applied.
    std::string applied_icon() {
        auto lock = lock_tray_state(tray->state);
        return tray->state.applied_icon_path.value_or("");
    }
};

inline std::vector<std::string> log_lines() {
    return log_sink()->last_formatted();
}
inline bool logged(const std::string & line) {
    for (auto & got : log_lines())
        if (got.find(line) != std::string::npos)
            return true;
    return false;
}
inline void clear_log() {
    // The ring keeps the newest lines; a marker separates one case from the next.
    spdlog::default_logger()->info("----");
}
// Starts over at each marker and so returns what follows the last one, or the whole ring if it
// holds no marker.
inline std::vector<std::string> lines_since_marker() {
    auto all = log_lines();
    std::vector<std::string> out;
    for (auto & line : all) {
        if (line.find("|----") != std::string::npos)
            out.clear();
        else
            out.push_back(line);
    }
    return out;
}

} // namespace sonvera::systray::testing
