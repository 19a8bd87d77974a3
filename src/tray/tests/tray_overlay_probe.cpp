// A small host for the desktop test: the real tray item and overlay window, driven line by line from
// standard input the way the dictation pipeline will drive them, reporting menu clicks on standard output.
//   state idle|recording|transcribing   lang <tag>   select <model id>   light 0|1   blocked 0|1   models
//   <id>=<name>,... show <mode>   hide   level <v>,<v>,...   position top|bottom   sync   shown
// Every command answers "ok" once the main thread has applied what it posted.
#include "assets/asset_table.h"
#include "commands/settings_table/setting_services.h"
#include "overlay/overlay.h"
#include "tray/tray_sources.h"

#include <desktop/app.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace sonvera;

// Backs the source callbacks set up in main. Commands write these fields on the main thread, while
// the callbacks may read them from the short-lived threads that handle starts, so each access to a
// field takes the mutex.
struct ProbeState {
    std::mutex mutex;
    systray::TraySettings settings;
    bool light = false, blocked = false;
    std::vector<systray::AvailableModel> models;
    settings::OverlayPosition position = settings::OverlayPosition::bottom;
};

// std::endl flushes, so a driver reading through a pipe sees each answer at once instead of when a
// buffer fills.
void say(const std::string & line) {
    std::cout << line << std::endl;
}

// Empty text gives no pieces and a trailing separator adds none: "a," yields just "a", while
// "a,,b" yields "a", "" and "b".
std::vector<std::string> split(const std::string & text, char by) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string piece; std::getline(in, piece, by);)
        out.push_back(piece);
    return out;
}

// Splits the line at its first space into a verb and the rest, so the rest may itself hold spaces.
// A line without a space is all verb. An unknown verb does nothing and is still answered with
// "ok".
void handle(const std::shared_ptr<desktop::App> & app, ProbeState & probe, const std::string & line) {
    auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    auto & handle = *app;
    if (verb == "state") {
        // A word other than the two tested here, or none, counts as idle.
        auto state = rest == "recording"      ? systray::TrayIconState::Recording
                     : rest == "transcribing" ? systray::TrayIconState::Transcribing
                                              : systray::TrayIconState::Idle;
        // Off the main thread, as the pipeline does.
        std::thread([&handle, state] { systray::set_tray_state(handle, state); }).join();
    } else if (verb == "lang" || verb == "light" || verb == "blocked" || verb == "models" ||
               verb == "select" || verb == "sync") {
        {
            // This lock must end with its block, before the sync below. sync_tray reads the
            // sources, those lock the same mutex from the other thread, and this thread waits in
            // join, so holding it on would deadlock.
            std::lock_guard lock(probe.mutex);
            if (verb == "lang")
                probe.settings.app_language = rest;
            if (verb == "light")
                probe.light = rest == "1";
            if (verb == "select")
                probe.settings.selected_model = rest;
            if (verb == "blocked")
                probe.blocked = rest == "1";
            if (verb == "models") {
                // The new list replaces the old one. Each piece is cut at its first '=', so
                // "a=Alpha,b,c=x=y" gives model a named Alpha and model c named x=y; b has no '='
                // and is dropped.
                probe.models.clear();
                for (auto & pair : split(rest, ','))
                    if (auto eq = pair.find('='); eq != std::string::npos)
                        probe.models.push_back({pair.substr(0, eq), pair.substr(eq + 1), true});
            }
        }
        // Joining makes sure that whatever sync_tray posts is queued ahead of the "ok" posted at
        // the end.
        std::thread([&handle] { systray::sync_tray(handle); }).join();
    } else if (verb == "shown") {
        // Answered directly, so this line comes out before the "ok".
        say(std::string("shown ") + (systray::tray_shown(handle) ? "true" : "false"));
    } else if (verb == "position") {
        // Stored without a refresh; the overlay gets the new value when it next calls its
        // overlay_position source.
        std::lock_guard lock(probe.mutex);
        probe.position = rest == "top" ? settings::OverlayPosition::top : settings::OverlayPosition::bottom;
    } else if (verb == "show") {
        overlay::show_recording_overlay(handle, rest);
    } else if (verb == "hide") {
        overlay::hide_recording_overlay(app);
    } else if (verb == "level") {
        // The thread gets its own copy of the levels. Each piece has to be a number, as std::stof
        // throws on other text.
        std::vector<float> levels;
        for (auto & value : split(rest, ','))
            levels.push_back(std::stof(value));
        overlay::last_mic_level_emit_ms = 0;
        std::thread([&handle, levels] { overlay::emit_mic_level(handle, levels); }).join();
    }
    // Posted after whatever the command posted, so "ok" means it reached the main thread.
    handle.post_to_main([] { say("ok"); });
}

// GLib calls this on the main loop when standard input has data or is closed. Returning TRUE keeps
// the watch, FALSE removes it.
gboolean on_input(GIOChannel * channel, GIOCondition, gpointer data) {
    auto & [app, probe] = *static_cast<std::pair<std::shared_ptr<desktop::App>, ProbeState *> *>(data);
    gchar * text = nullptr;
    gsize length = 0;
    // End of input lands here too, so the probe ends when its driver closes the pipe.
    if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        app->quit(0);
        return FALSE;
    }
    // length counts the line ending as well. The text is copied first because GLib's buffer has to
    // be given back with g_free; the loop below then strips "\n" or "\r\n".
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // Ends the loop without an "ok".
    if (line == "quit") {
        app->quit(0);
        return FALSE;
    }
    handle(app, *probe, line);
    return TRUE;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tray_overlay_probe <resource folder>\n");
        return 2;
    }
    desktop::Context context;
    context.package = {"Sonvera", "1.0.2", "org.sonvera.Sonvera", ""};
    context.resource_dir = argv[1];
    context.assets = [](std::string_view path) -> std::expected<desktop::Asset, std::string> {
        auto served = assets::serve(assets::embedded_assets(), path);
        if (!served)
            return std::unexpected(served.error());
        return desktop::Asset{std::move(served->bytes), std::move(served->mime_type)};
    };
    auto made = desktop::App::create(context);
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    auto app = *made;
    ProbeState probe;
    sonvera::commands::OVERLAY_ENABLED = true;

    // The callbacks hold probe by reference. It lives on main's stack and stays valid because run
    // returns only when the loop is over.
    return app->run([app, &probe] {
        // Starts from the application's own sources and replaces those the driver controls or
        // wants reported; the others keep working as in the application.
        auto sources = systray::app_tray_sources(app, {[] { say("show_main_window"); }, "main", false});
        sources.settings = [&probe] {
            std::lock_guard lock(probe.mutex);
            return probe.settings;
        };
        sources.main_window_is_light = [&probe] {
            std::lock_guard lock(probe.mutex);
            return probe.light;
        };
        sources.shortcuts_blocked = [&probe] {
            std::lock_guard lock(probe.mutex);
            return probe.blocked;
        };
        sources.available_models = [&probe] {
            std::lock_guard lock(probe.mutex);
            return probe.models;
        };
        sources.quit = [] { say("menu quit"); };
        sources.cancel_current_operation = [] { say("menu cancel"); };
        sources.emit_to_all = [](std::string_view event) { say("event " + std::string(event)); };
        // Reports success but leaves selected_model alone, so the check mark moves only after the
        // driver sends "select" itself.
        sources.switch_active_model = [](const std::string & id) -> systray::Outcome {
            say("switch " + id);
            return {};
        };
        systray::start_tray(app, std::move(sources));

        auto overlay_sources = std::make_shared<overlay::OverlaySources>();
        overlay_sources->displays = overlay::gdk_displays;
        overlay_sources->overlay_position = [&probe] {
            std::lock_guard lock(probe.mutex);
            return probe.position;
        };
        app->manage(overlay_sources);
        overlay::create_recording_overlay(*app);
        // Printed once the tray and overlay calls above have returned, which tells the driver
        // whether there is an overlay window to test.
        say(app->has_window(overlay::overlay_label) ? "ready" : "ready without overlay");

        GIOChannel * input = g_io_channel_unix_new(0);
        // Static because GLib keeps just the pointer, and on_input uses it long after this startup
        // function has returned.
        static std::pair<std::shared_ptr<desktop::App>, ProbeState *> data{app, &probe};
        g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_input, &data);
        // The watch holds its own reference to the channel, so this one can go.
        g_io_channel_unref(input);
    });
}
