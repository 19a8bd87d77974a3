/*
 * Plays the application around a dictation, so that tests can drive the real start, stop and
 * after-stop code and then look at what it did. A test sets flags and hooks, builds the audio and
 * history managers with make_manager or make_manager_with, and lets the dictation code call the
 * overrides. Stop requests and paste jobs are kept instead of carried out, which leaves the test
 * to run the after-stop task itself. The overrides can be called from several threads, so their
 * appends to the shared lists happen under one mutex.
 */
#pragma once
// A dictation host around a real audio manager on the capture library's fake back end; everything else
// is recorded as lines ("tray Recording", "overlay streaming", "event recording-error {...}").

#include "actions/dictation/dictation_host.h"
#include "audio_test_support.h"
#include "fake_backend.h"
#include "fixtures.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace sonvera::actions::testing {

struct FakeHost final : DictationHost {
    std::shared_ptr<audio::testing::FakeAudioApp> app = std::make_shared<audio::testing::FakeAudioApp>();
    std::shared_ptr<recorder::testing::FakeBackend> backend =
        std::make_shared<recorder::testing::FakeBackend>(
            std::vector{recorder::testing::fake_device("Desk Mic", 16000, 1)});
    // Shared with the mute hooks of make_manager, so a query returns what the last set wrote, and
    // a test can read or preset the state from outside.
    std::shared_ptr<std::optional<bool>> output_muted = std::make_shared<std::optional<bool>>(false);
    // Null until make_manager or make_manager_with has succeeded.
    std::shared_ptr<audio::AudioRecordingManager> manager;

    bool loaded = false;
    bool model_known = true;
    // Three answers are possible: true, false, or empty when the host cannot tell.
    std::optional<bool> streaming = false;
    bool live = false;
    // A real live transcription behind the calls, when a test has one.
    std::function<void()> on_live_start;
    std::function<void()> on_live_close;
    // When set, its answer replaces the live flag in live_active; the flag is still updated but no
    // longer read there.
    std::function<bool()> live_query;
    audio_toolkit::LiveAudioCallback live_audio;
    // Guards lines, stops, jobs, transcribed and pastes where the overrides append to them. It is
    // not recursive, so note and seen must not be called while it is held. Mutable because seen is
    // const.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<AfterStopRequest> stops;

    std::vector<std::thread> jobs;

    // The after-stop task's world: a real history in a fresh folder, a scripted transcription and
    // rewrite, and the text output as a double that keeps the jobs it was given.
    audio_toolkit::testing::TempDir data;
    std::shared_ptr<history::HistoryManager> history_manager;
    // The default gives a fixed English result, so a test without a model knows the text to
    // expect.
    std::function<std::expected<transcription::TranscriptionResult, transcription::TranscriptionFailure>(
        std::vector<float>)>
        transcriber = [](std::vector<float>) {
            return transcription::TranscriptionResult{"hello world", "en", history::LanguageSource::model};
        };
    // An empty optional means there is no rewritten text; a test that wants one replaces the
    // function.
    std::function<std::optional<std::string>(std::string_view)> rewriter = [](std::string_view) {
        return std::optional<std::string>();
    };
    std::vector<std::vector<float>> transcribed;
    std::vector<clipboard::PasteJob> pastes;
    // Set to false to play a failed start of the text output: start_paste then drops the job and
    // returns false.
    bool paste_thread_starts = true;

    // The jobs are real threads and must be joined here, since destroying a joinable std::thread
    // terminates the program. The reset destroys the manager only if the host holds the last
    // reference.
    ~FakeHost() override {
        manager.reset(); // ends a readiness wait that still waits for samples
        for (auto & job : jobs)
            job.join();
    }
    FakeHost() {
        backend->devices[0].device.is_default = true;
        // A starting point only: a test changes further settings through app->change, as the live
        // dictation does for long_form_chunking.
        app->change([](settings::AppSettings & s) {
            s.vad_enabled = false;
            s.selected_model = "moonshine-tiny";
        });
    }
    void make_manager() {
        audio::AudioManagerParts parts;
        // The hooks capture the shared pointers by value and not the host, so they stay valid for
        // as long as the manager keeps them.
        parts.devices.list_devices = [b = backend] { return recorder::list_input_devices(*b); };
        parts.devices.engine.backend = backend;
        parts.devices.engine.timeouts.stop_flush_bound = std::chrono::milliseconds(50);
        parts.mute.query = [m = output_muted] { return *m; };
        parts.mute.set = [m = output_muted](bool on) { *m = on; };
        make_manager_with(std::move(parts));
    }
    // The audio manager on other devices (a PulseAudio server), with the history beside it.
    void make_manager_with(audio::AudioManagerParts parts) {
        parts.app = app;
        // A caller's own parts.live_audio survives when the host's hook is empty. The hook is
        // copied into the parts here, so it must be set before this call; a later assignment does
        // not reach the manager.
        if (live_audio)
            parts.live_audio = live_audio;
        // A fixed answer keeps the tests independent of the lid of the machine they run on.
        parts.devices.lid_closed = [] { return false; };
        auto made = audio::AudioRecordingManager::create(std::move(parts));
        ASSERT_TRUE(made);
        manager = *made;
        // The emitter accepts each history event and drops it, so history events do not show up in
        // lines.
        auto history_made = history::HistoryManager::create(
            {data.path(), history::EventEmitter{[](std::string_view, const std::string &) {
                 return std::expected<void, std::string>();
             }}});
        ASSERT_TRUE(history_made) << history_made.error();
        history_manager = std::make_shared<history::HistoryManager>(std::move(*history_made));
    }

    void note(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Returns a copy taken under the lock, so callers can walk through it while other threads go
    // on noting.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex);
        return lines;
    }
    // Compares whole lines: "overlay" does not match "overlay streaming".
    bool saw(const std::string & line) const {
        const auto all = seen();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    settings::AppSettings settings() const override { return app->get_settings(); }
    std::shared_ptr<audio::AudioRecordingManager> audio() override { return manager; }
    void load_selected_model_in_background() override { note("load model"); }
    bool model_loaded() const override { return loaded; }
    std::expected<std::filesystem::path, std::string> model_path(const std::string & id) const override {
        // With model_known false this is the failure path. Otherwise the path is made up and not
        // looked for on disk: "moonshine-tiny" gives /models/moonshine-tiny.
        if (!model_known)
            return std::unexpected("Model not downloaded: " + id);
        return std::filesystem::path("/models") / id;
    }
    std::optional<bool> model_supports_streaming(const std::string &) const override { return streaming; }
    void start_live_transcription() override {
        // The flag and the line come before the hook, so "live start" stands ahead of whatever the
        // hook causes to be noted.
        live = true;
        note("live start");
        if (on_live_start)
            on_live_start();
    }
    void close_live_feed() override {
        // Same order as at the start: the feed already counts as closed when the hook runs.
        live = false;
        note("live close");
        if (on_live_close)
            on_live_close();
    }
    bool live_active() const override { return live_query ? live_query() : live; }
    std::expected<transcription::TranscriptionResult, transcription::TranscriptionFailure>
    transcribe(std::chrono::steady_clock::time_point, std::vector<float> samples) override {
        {
            // The lock covers only the append and is released before transcriber runs, which may
            // take long and may lead to note on this or another thread. The list gets a copy
            // because the samples are moved on afterwards.
            std::lock_guard lock(mutex);
            transcribed.push_back(samples);
        }
        return transcriber(std::move(samples));
    }
    std::optional<std::string> post_process(const settings::AppSettings &,
                                            std::string_view transcript) override {
        return rewriter(transcript);
    }
    std::shared_ptr<history::HistoryManager> history() override { return history_manager; }
    bool start_paste(clipboard::PasteJob job) override {
        // Flag and list are handled under one lock; a refused job leaves no trace in pastes.
        std::lock_guard lock(mutex);
        if (paste_thread_starts)
            pastes.push_back(std::move(job));
        return paste_thread_starts;
    }
    void send_pipeline_finished() override { note("pipeline finished"); }
    void abandon_engine_request() override { note("abandon engine request"); }
    void maybe_unload_after_transcription(std::string_view reason) override {
        note("unload " + std::string(reason));
    }
    void set_tray_state(systray::TrayIconState state) override {
        // The enum value is the index, so the names must follow the order of TrayIconState and
        // cover each of its states.
        static const char * names[] = {"Idle", "Recording", "Transcribing"};
        note(std::string("tray ") + names[static_cast<int>(state)]);
    }
    void show_overlay(std::string state) override { note("overlay " + state); }
    void hide_overlay() override { note("overlay hidden"); }
    void hold_overlay(std::chrono::milliseconds duration) override {
        note("overlay held " + std::to_string(duration.count()) + " ms");
    }
    void emit_recording_ready() override { note("recording-ready"); }
    // Only the title is recorded; a test cannot check the rest of a notice through lines.
    void tell_user(user_notice::UserNotice notice) override { note("told " + notice.title); }
    std::expected<void, std::string> emit(std::string_view event, const json::Value & payload) override {
        // Gives lines such as event recording-state-event {"phase":"stopped"}, which tests compare
        // as exact text. A payload that cannot be written shows as "?" and does not fail the call.
        note("event " + std::string(event) + " " + json::write(payload).value_or("?"));
        return {};
    }
    void set_secure_input_cancel_active(bool active) override {
        note(active ? "secure cancel on" : "secure cancel off");
    }
    void schedule_reconcile_cancel_shortcut() override { note("reconcile cancel shortcut"); }
    void send_coordinator_recording_lost(const std::string & binding_id) override {
        note("coordinator recording lost " + binding_id);
    }
    void send_coordinator_cancel(bool was_active) override {
        note(was_active ? "coordinator cancel active" : "coordinator cancel idle");
    }
    void run_in_background(std::function<void()> job) override {
        // The new thread may start before emplace_back returns; if it notes something it waits for
        // this lock. The destructor joins it.
        std::lock_guard lock(mutex);
        jobs.emplace_back(std::move(job));
    }
    void spawn_after_stop_task(AfterStopRequest request) override {
        // Nothing is started: the request waits in stops until the test passes it to
        // run_transcription_task.
        std::lock_guard lock(mutex);
        stops.push_back(std::move(request));
    }
};

} // namespace sonvera::actions::testing
