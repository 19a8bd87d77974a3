/*
 * Builds the set of callbacks through which the tray asks about the running application and acts
 * on it. The common sources come first, and the ones for models, transcription, cancelling and
 * threads are then set on top. Callbacks that need the application hold it weakly and look up its
 * managers at each call, so one that finds the application or a manager gone answers false, an
 * empty list or an error, or does nothing.
 */
#include "app/tray_wiring.h"

#include "actions/dictation/action_map.h"
#include "app/context.h"
#include "app/dictation_host.h"
#include "app/main_window.h"
#include "commands/models/model_commands.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "secure_input/status.h"
#include "tray/tray_sources.h"
#include "updater/updater.h"

#include <exception>
#include <thread>

namespace sonvera::app {

namespace {

// Null both when the application is gone and when it holds no such state, so callers need one
// check. The result keeps the state alive after the local `app` is released.
template <class T> std::shared_ptr<T> state_of(const std::weak_ptr<desktop::App> & weak) {
    auto app = weak.lock();
    return app ? app->state<T>() : nullptr;
}

} // namespace

systray::TraySources tray_sources(const std::shared_ptr<desktop::App> & app, bool no_tray) {
    // A strong pointer in the callbacks would keep the application alive for as long as the tray
    // holds them.
    std::weak_ptr<desktop::App> weak = app;
    auto sources = systray::app_tray_sources(app, {[weak] {
                                                       if (auto alive = weak.lock())
                                                           show_main_window(*alive);
                                                   },
                                                   main_window_label, no_tray});
    // The function is stored, not its present answer.
    sources.update_checks_locked = updater::update_checks_locked;
    sources.model_loaded = [weak] {
        auto manager = state_of<transcription::TranscriptionManager>(weak);
        return manager && manager->loaded_model_info().has_value();
    };
    sources.file_transcribing = [weak] {
        auto manager = state_of<transcription::TranscriptionManager>(weak);
        return manager && manager->jobs_active.load();
    };
    // Models not yet downloaded are listed too, with their flag, so the receiver has to tell them
    // apart.
    sources.available_models = [weak] {
        std::vector<systray::AvailableModel> listed;
        if (auto models = state_of<models::ModelManager>(weak))
            for (const auto & info : models->get_available_models())
                listed.push_back({info.id, info.name, info.is_downloaded});
        return listed;
    };
    sources.shortcuts_blocked = [weak] {
        auto alive = weak.lock();
        auto state = alive ? secure_input::secure_input_state(*alive) : nullptr;
        // No state counts as not blocked.
        return state && secure_input::shortcuts_blocked(*state);
    };
    sources.cancel_current_operation = [weak] {
        if (auto alive = weak.lock())
            if (auto host = dictation_host(*alive))
                actions::cancel_current_operation(*host);
    };
    sources.release_model = [weak]() -> systray::Outcome {
        auto manager = state_of<transcription::TranscriptionManager>(weak);
        if (!manager)
            return std::unexpected(std::string("Transcription manager not available"));
        // release_model() returns something callable, and the second pair of parentheses runs it.
        // Its result is not looked at, so the outcome is a success whenever a manager exists.
        manager->release_model()();
        return {};
    };
    sources.switch_active_model = [weak](const std::string & model_id) -> systray::Outcome {
        auto models = state_of<models::ModelManager>(weak);
        auto control = state_of<commands::TranscriptionControl>(weak);
        // The switch needs both the model list and the control of the engine; with either missing,
        // nothing is started.
        if (!models || !control)
            return std::unexpected(std::string("Model switching is not available"));
        return commands::switch_active_model(*models, *control, model_id);
    };
    sources.start_thread = [](std::function<void()> work) {
        try {
            // The constructor throws when the system cannot start a thread. Nobody joins a
            // detached thread, so `work` must own what it uses.
            std::thread(std::move(work)).detach();
        } catch (const std::exception &) {
            // No thread: the menu item does nothing, as a failed switch would.
        }
    };
    return sources;
}

} // namespace sonvera::app
