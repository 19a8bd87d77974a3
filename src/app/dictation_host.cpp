/*
 * Serves the dictation actions from the running application. Most calls lock a weak reference to
 * the application, fetch a manager from its managed state and forward to it; with either of them
 * gone they do nothing or return a fallback value. Work after a recording runs on a detached
 * thread that keeps the host alive, while the paste thread's callbacks hold the host and the
 * application weakly. Showing the overlay, announcing readiness and asking about its focus are
 * posted to the main thread.
 */
#include "app/dictation_host.h"

#include "actions/dictation/action_map.h"
#include "actions/dictation/after_stop_task.h"
#include "actions/dictation/outcome_events.h"
#include "actions/post_process.h"
#include "app/log.h"
#include "clipboard/app_ports.h"
#include "commands/input_table/input_handlers.h"
#include "events/typed_events.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/live_transcription.h"
#include "overlay/overlay.h"
#include "settings/store.h"
#include "transcription_coordinator/coordinator.h"
#include "tray/tray_state.h"
#include "user_notice/user_notice.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <thread>

namespace sonvera::app {

namespace {

using transcription_coordinator::TranscriptionCoordinator;

// Starts a detached thread; false when the system refuses one.
bool start_detached(std::function<void()> work) {
    // Only the start is guarded: the std::thread constructor throws when the system has no thread
    // to give. An exception that escapes the work itself ends the process, so the work has to
    // handle its own failures.
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::exception & failure) {
        app_log().error("Failed to start a thread: {}", failure.what());
        return false;
    }
}

// Asks the main thread whether the overlay has the keyboard focus; a main thread that does not answer
// within seconds (the application ending) counts as no.
bool overlay_focused(const std::weak_ptr<desktop::App> & weak) {
    auto app = weak.lock();
    if (!app)
        return false;
    // Shared with the posted job, which may run after this function has given up waiting; its
    // set_value then still has a live promise to write to.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    app->post_to_main([weak, answer] {
        auto alive = weak.lock();
        answer->set_value(alive && overlay::overlay_has_keyboard_focus(*alive));
    });
    // Released before the wait, so that this thread does not keep an ending application alive for
    // up to five seconds.
    app.reset();
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready && future.get();
}

// The reason becomes the first sentence and gets its full stop here, so it is passed without one:
// "No field has the focus" reads "No field has the focus. The text is on the clipboard…".
user_notice::UserNotice not_arrived_notice(const std::string & reason) {
    return {
        user_notice::UserNotice::Level::error, "Your dictation did not arrive",
        fmt::format("{}. The text is on the clipboard and in History: paste it where you want it.", reason)};
}

// Must be owned by a shared_ptr, as make_dictation_host does it: start_paste and
// spawn_after_stop_task take weak and shared references to the host from itself.
class AppDictationHost final : public actions::DictationHost {
public:
    AppDictationHost(std::weak_ptr<desktop::App> app, ShortcutHooks shortcuts)
        : app_(std::move(app)), shortcuts_(std::move(shortcuts)) {}

    // Returns default settings when the store is missing or cannot be read, so a caller cannot
    // tell that case from settings left at their defaults. The result is a value of its own, so a
    // dictation that keeps it works with one consistent set.
    settings::AppSettings settings() const override {
        auto env = state<settings::SettingsEnvironment>();
        if (!env)
            return {};
        auto loaded = settings::get_settings(*env);
        return loaded ? std::move(*loaded) : settings::AppSettings{};
    }
    std::shared_ptr<audio::AudioRecordingManager> audio() override {
        return state<audio::AudioRecordingManager>();
    }

    void load_selected_model_in_background() override {
        if (auto manager = transcription())
            manager->load_selected_model_in_background();
    }
    bool model_loaded() const override {
        auto manager = transcription();
        return manager && manager->loaded_model_info().has_value();
    }
    std::expected<std::filesystem::path, std::string>
    model_path(const std::string & model_id) const override {
        auto models = state<models::ModelManager>();
        if (!models)
            return std::unexpected(std::string("the model manager is not available"));
        return models->get_model_path(model_id);
    }
    // Empty means unknown, because the model manager or the entry for this id is missing; callers
    // must not read it as a plain no.
    std::optional<bool> model_supports_streaming(const std::string & model_id) const override {
        auto models = state<models::ModelManager>();
        if (!models)
            return std::nullopt;
        auto info = models->get_model_info(model_id);
        if (!info)
            return std::nullopt;
        return info->supports_streaming;
    }
    void start_live_transcription() override {
        if (auto manager = transcription())
            manager->start_stream();
    }
    void close_live_feed() override {
        if (auto manager = transcription())
            manager->close_live_feed();
    }
    bool live_active() const override {
        auto manager = transcription();
        return manager && manager->live_active();
    }

    // The time point plays no part in the result here. A missing manager comes back as a failure
    // rather than an empty text, so it cannot pass for a recording without speech.
    std::expected<transcription::TranscriptionResult, transcription::TranscriptionFailure>
    transcribe(std::chrono::steady_clock::time_point, std::vector<float> samples) override {
        auto manager = transcription();
        if (!manager)
            return std::unexpected(
                transcription::TranscriptionFailure{"Transcription manager not available"});
        return transcription::run_transcription_blocking(*manager, std::move(samples));
    }
    std::optional<std::string> post_process(const settings::AppSettings & settings,
                                            std::string_view transcript) override {
        return actions::post_process_transcription(settings, transcript);
    }
    std::shared_ptr<history::HistoryManager> history() override { return state<history::HistoryManager>(); }

    // Fills in what the paste thread needs to report back, then hands it the job. False means that
    // the application has ended or that the thread was not started, so none of the callbacks set
    // up here can be counted on to finish the dictation.
    bool start_paste(clipboard::PasteJob job) override {
        auto app = app_.lock();
        if (!app)
            return false;
        // The paste runs on a thread of its own and may outlast the host; each callback locks this
        // reference when called and does nothing once the host is gone.
        std::weak_ptr<actions::DictationHost> self = weak_from_this();
        clipboard::PasteReporting reporting;
        reporting.hide_recording_overlay = [self] {
            if (auto host = self.lock())
                host->hide_overlay();
        };
        reporting.set_tray_idle = [self] {
            if (auto host = self.lock())
                host->set_tray_state(systray::TrayIconState::Idle);
        };
        reporting.emit_transcription_complete = [self](clipboard::PasteOutcome outcome, std::uint64_t samples,
                                                       clipboard::Clock::time_point stop_instant) {
            // The event knows two results here: typed stays typed, and every other paste outcome
            // is reported as failed.
            if (auto host = self.lock())
                actions::emit_transcription_complete(*host,
                                                     outcome == clipboard::PasteOutcome::typed
                                                         ? actions::TranscriptionOutcome::typed
                                                         : actions::TranscriptionOutcome::failed,
                                                     samples, stop_instant);
        };
        // Loaded at each call instead of captured once, so the paste code can compare the number
        // it started with against the current one.
        reporting.dictation_generation = [] {
            return actions::dictation_generation.load(std::memory_order_acquire);
        };
        auto ports = clipboard::text_output_ports(*app, std::move(reporting));
        // These three ports are set after text_output_ports has built the structure, so they
        // replace whatever it put there.
        ports.input_state = commands::input_state_on_first_need(app, commands::x11_input_simulator());
        // Can hold up its caller for up to five seconds while the main thread is busy.
        ports.overlay_has_focus = [weak = app_] { return overlay_focused(weak); };
        ports.report_not_arrived = [weak = app_](const std::string & reason) {
            if (auto alive = weak.lock())
                user_notice::show_user_notice(*alive, not_arrived_notice(reason));
        };
        return clipboard::start_paste_thread(std::move(job), std::move(ports));
    }
    void abandon_engine_request() override {
        if (auto manager = transcription())
            manager->abandon_engine_request();
    }
    void maybe_unload_after_transcription(std::string_view reason) override {
        if (auto manager = transcription())
            manager->maybe_unload_after_transcription(reason);
    }

    void set_tray_state(systray::TrayIconState icon) override {
        if (auto app = app_.lock())
            systray::set_tray_state(*app, icon);
    }
    // The job looks the application up again, since it may end between the post and the run. The
    // lambda is mutable so that the mode text can be moved on instead of copied.
    void show_overlay(std::string mode) override {
        auto app = app_.lock();
        if (!app)
            return;
        app->post_to_main([weak = app_, mode = std::move(mode)]() mutable {
            if (auto alive = weak.lock())
                overlay::show_recording_overlay(*alive, std::move(mode));
        });
    }
    void hide_overlay() override {
        if (auto app = app_.lock())
            overlay::hide_recording_overlay(app);
    }
    // Needs no application, so unlike its neighbours it has no check for one.
    void hold_overlay(std::chrono::milliseconds duration) override { overlay::hold_recording_overlay(duration); }
    void emit_recording_ready() override {
        auto app = app_.lock();
        if (!app)
            return;
        app->post_to_main([weak = app_] {
            if (auto alive = weak.lock())
                overlay::emit_recording_ready(*alive);
        });
    }
    void tell_user(user_notice::UserNotice notice) override {
        if (auto app = app_.lock())
            user_notice::show_user_notice(*app, std::move(notice));
    }
    // Fails when the application is gone, when the payload cannot be written as JSON, or when
    // emit_event itself fails. The text is complete before anything is sent, so a bad payload
    // emits no event.
    std::expected<void, std::string> emit(std::string_view event, const json::Value & payload) override {
        auto app = app_.lock();
        if (!app)
            return std::unexpected(std::string("the application has ended"));
        auto text = json::write(payload);
        if (!text)
            return std::unexpected(text.error().to_string());
        return events::emit_event(*app, event, std::move(*text));
    }

    // The hooks are called without a check, so both must hold a callable; the defaults in
    // ShortcutHooks do.
    void set_secure_input_cancel_active(bool active) override {
        shortcuts_.set_secure_input_cancel_active(active);
    }
    void schedule_reconcile_cancel_shortcut() override { shortcuts_.schedule_reconcile_cancel_shortcut(); }

    void send_coordinator_cancel(bool was_active) override {
        if (auto coordinator = state<TranscriptionCoordinator>())
            coordinator->send_cancel(was_active);
    }
    void send_coordinator_recording_lost(const std::string & binding_id) override {
        if (auto coordinator = state<TranscriptionCoordinator>())
            coordinator->send_recording_lost(binding_id);
    }
    void send_pipeline_finished() override {
        if (auto coordinator = state<TranscriptionCoordinator>())
            coordinator->notify_pipeline_finished();
    }

    // A refused thread is only logged and the job is dropped, so a caller that depends on the
    // job's end needs its own way to notice.
    void run_in_background(std::function<void()> job) override { (void)start_detached(std::move(job)); }
    void spawn_after_stop_task(actions::AfterStopRequest request) override {
        // A strong reference, because the task works on the host by reference and must not see it
        // destroyed halfway.
        auto self = shared_from_this();
        if (!start_detached([self, request = std::move(request)]() mutable {
                // When no thread starts, no task will ever run for this request, so the
                // coordinator is told from here that the pipeline is over.
                actions::run_transcription_task(*self, std::move(request));
            }))
            send_pipeline_finished();
    }

private:
    // Locks the application only for the lookup; the manager returned is held by its own
    // shared_ptr. Null stands for an ended application as well as for a type that is not
    // registered, so callers test the result.
    template <class T> std::shared_ptr<T> state() const {
        auto app = app_.lock();
        return app ? app->state<T>() : nullptr;
    }
    std::shared_ptr<transcription::TranscriptionManager> transcription() const {
        return state<transcription::TranscriptionManager>();
    }

    std::weak_ptr<desktop::App> app_;
    ShortcutHooks shortcuts_;
};

} // namespace

std::shared_ptr<actions::DictationHost> make_dictation_host(const std::shared_ptr<desktop::App> & app,
                                                            ShortcutHooks shortcuts) {
    // Managed under the interface, where the shortcuts, the coordinator's ports and the commands find it.
    std::shared_ptr<actions::DictationHost> host =
        std::make_shared<AppDictationHost>(app, std::move(shortcuts));
    // The pointer is moved in, so the caller receives what manage hands back.
    return app->manage(std::move(host));
}

std::shared_ptr<actions::DictationHost> dictation_host(desktop::App & app) {
    return app.state<actions::DictationHost>();
}

} // namespace sonvera::app
