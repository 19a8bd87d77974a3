/*
 * Drives the dictation actions against a fake host with an audio manager behind it, and checks
 * them by reading back the lines the host recorded, in the order they came. Start must bring up
 * the recording, stop must leave it running and queue a request for the after-stop task, and
 * cancel must discard it. The last test puts the coordinator in front of the same actions. The
 * dictation counter and the wanted flag of the cancel shortcut belong to the process, not to the
 * host.
 */
#include "actions/dictation/action_map.h"
#include "actions/dictation/coordinator_ports.h"
#include "fake_host.h"
#include "transcription_coordinator/coordinator.h"

#include <gtest/gtest.h>

#include <thread>

namespace sonvera::actions {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

std::shared_ptr<FakeHost> make_host() {
    auto host = std::make_shared<FakeHost>();
    host->make_manager();
    return host;
}

TEST(ActionMap, HoldsTheFourActionsInOrderAndNothingElse) {
    std::vector<std::string> keys;
    for (const auto & [key, action] : action_map())
        keys.push_back(key);
    // Compared as a whole list, so a missing, extra or reordered action fails here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"transcribe", "transcribe_with_post_process", "cancel", "test"}));
    EXPECT_EQ(find_action("from_a_newer_settings_file"), nullptr);
    EXPECT_NE(find_action("transcribe"), find_action("transcribe_with_post_process"));
}

TEST(DictationStart, RecordsThroughTheAudioManagerAndStopHandsOverToTheTask) {
    auto host = make_host();
    host->streaming = true; // a streaming model with the live overlay
    // Read before the start and compared as a difference, because other tests in the process raise
    // the same counter.
    const auto generation = dictation_generation.load();
    find_action("transcribe_with_post_process")->start(*host, "transcribe_with_post_process", "ctrl+space");
    ASSERT_TRUE(host->manager->is_recording());
    EXPECT_EQ(dictation_generation.load(), generation + 1);
    EXPECT_TRUE(cancel_shortcut_wanted.load());
    EXPECT_TRUE(host->saw("tray Recording"));
    EXPECT_TRUE(host->saw("live start"));
    EXPECT_TRUE(host->saw("overlay streaming"));

    const std::vector<float> speech(3200, 0.01f);
    // The stop_recording below must return as many samples as are pushed here, 3200: nothing is
    // lost and no padding is added at this stage.
    ASSERT_TRUE(host->backend->push(speech));

    find_action("transcribe_with_post_process")->stop(*host, "transcribe_with_post_process", "ctrl+space");
    EXPECT_FALSE(cancel_shortcut_wanted.load());
    EXPECT_TRUE(host->saw("tray Transcribing"));
    EXPECT_FALSE(host->saw("overlay transcribing")); // the live card stays
    ASSERT_EQ(host->stops.size(), 1u);
    const AfterStopRequest & request = host->stops[0];
    EXPECT_TRUE(request.post_process);
    EXPECT_TRUE(request.stream_card);
    EXPECT_EQ(request.generation, host->manager->cancel_generation());
    // The recording runs on until the task stops it.
    EXPECT_TRUE(host->manager->is_recording());
    // The test plays the task's part here, with the binding and the generation taken from the
    // request.
    auto samples = host->manager->stop_recording(request.binding_id, request.generation);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->size(), speech.size());
}

TEST(DictationStart, MinimalOverlayWithoutLiveCardAnnouncesTranscribing) {
    auto host = make_host();
    // A streaming model alone does not give a live card: stop also wants the live style, so this
    // host gets the plain overlay and the phase event.
    host->app->change([](auto & s) { s.overlay_style = settings::OverlayStyle::minimal; });
    host->streaming = true;
    find_action("transcribe")->start(*host, "transcribe", "ctrl+space");
    EXPECT_TRUE(host->saw("overlay recording"));
    find_action("transcribe")->stop(*host, "transcribe", "ctrl+space");
    EXPECT_TRUE(host->saw("overlay transcribing"));
    EXPECT_TRUE(host->saw(R"(event stream-phase-event {"phase":"working","kind":"transcribing"})"));
    EXPECT_FALSE(host->stops.at(0).post_process);
    EXPECT_FALSE(host->stops.at(0).stream_card);
}

TEST(DictationStart, WithoutAUsableModelNothingStarts) {
    auto host = make_host();
    host->model_known = false;
    const auto generation = dictation_generation.load();
    find_action("transcribe")->start(*host, "transcribe", "ctrl+space");
    EXPECT_FALSE(host->manager->is_recording());
    EXPECT_FALSE(host->saw("tray Recording"));
    // A press that cannot start must not count as a new dictation.
    EXPECT_EQ(dictation_generation.load(), generation);
    // The press is answered where the user is, not only in the log.
    EXPECT_TRUE(host->saw("told Sonvera cannot use its speech model"));
}

TEST(DictationStart, AFreshInstallationsPressSaysThereIsNoModelYet) {
    // The fresh notice points to the Models page and leaves out the raw error; the notice for a
    // named model quotes that error in full.
    const auto fresh = no_model_notice("", "Model not found: ");
    EXPECT_EQ(fresh.title, "Sonvera has no speech model yet");
    EXPECT_EQ(fresh.body.find("Model not found"), std::string::npos);
    EXPECT_NE(fresh.body.find("Models page"), std::string::npos);
    const auto broken = no_model_notice("tiny", "Model not downloaded: tiny");
    EXPECT_NE(broken.body.find("Model not downloaded: tiny"), std::string::npos);
}

TEST(DictationStart, RecorderFailureIsReportedWithItsErrorType) {
    struct Case {
        recorder::BackendErrorKind kind;
        const char * error_type;
    };
    // Busy has no error type of its own and is reported as "unknown".
    const Case cases[] = {{recorder::BackendErrorKind::NoDevice, "no_input_device"},
                          {recorder::BackendErrorKind::AccessDenied, "microphone_permission_denied"},
                          {recorder::BackendErrorKind::Busy, "unknown"}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.error_type);
        // A new host for each case, so that lines recorded for one failure cannot satisfy the
        // checks of the next.
        auto host = make_host();
        host->backend->build_error = recorder::BackendError{"scripted", c.kind};
        find_action("transcribe")->start(*host, "transcribe", "ctrl+space");
        EXPECT_FALSE(host->manager->is_recording());
        const auto lines = host->seen();
        const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string & l) {
            return l.starts_with("event recording-error");
        });
        ASSERT_NE(error, lines.end());
        EXPECT_NE(error->find(std::string("\"error_type\":\"") + c.error_type + "\""), std::string::npos)
            << *error;
        // The search ends at the error line, so it succeeds only if the tray went idle before the
        // error was sent.
        EXPECT_TRUE(std::find(lines.begin(), error, "tray Idle") != error); // back to idle, then told
        EXPECT_TRUE(host->saw("overlay hidden"));
        EXPECT_TRUE(host->saw("live close"));
    }
}

TEST(Cancel, WhileRecordingDiscardsTheSamplesLiftsTheMuteAndTellsTheCoordinator) {
    auto host = make_host();
    host->app->change([](auto & s) { s.mute_while_recording = true; });
    find_action("transcribe")->start(*host, "transcribe", "ctrl+space");
    ASSERT_TRUE(host->manager->is_recording());
    // Applied by hand, so that there is a mute in place for the cancel to lift.
    host->manager->apply_mute();
    ASSERT_EQ(*host->output_muted, std::optional<bool>(true));
    // Taken before the cancel, as a request queued earlier would carry it. The stop_recording
    // below uses it and must get no samples.
    const auto generation = host->manager->cancel_generation();
    find_action("cancel")->start(*host, "cancel", "escape");
    EXPECT_FALSE(host->manager->is_recording());
    EXPECT_EQ(*host->output_muted, std::optional<bool>(false));
    EXPECT_FALSE(cancel_shortcut_wanted.load());
    EXPECT_FALSE(host->manager->stop_recording("transcribe", generation));
    const auto lines = host->seen();
    // The coordinator hears of the cancel last, after the clean-up. The lines listed below are
    // checked for presence only, not for their order among themselves.
    EXPECT_EQ(lines.back(), "coordinator cancel active");
    for (const char * line :
         {"live close", "abandon engine request", "tray Idle", "overlay hidden", "unload cancellation"})
        EXPECT_TRUE(host->saw(line)) << line;

    auto idle = make_host();
    cancel_current_operation(*idle);
    EXPECT_EQ(idle->seen().back(), "coordinator cancel idle");
}

// The coordinator on the real actions: a toggle press records through the audio manager and the next
// press hands the dictation to the after-stop task.
TEST(CoordinatorOnActions, ToggleStartsAndStopsARealRecording) {
    auto host = make_host();
    auto started = transcription_coordinator::start_coordinator(std::make_shared<ActionMapPorts>(host));
    started.coordinator->send_input("transcribe", "CLI", true, settings::ShortcutActivation::toggle, 0ns,
                                    true);
    started.coordinator->send_input("transcribe", "CLI", true, settings::ShortcutActivation::toggle, 0ns,
                                    true);
    // The coordinator is dropped before the join, and the join comes before the host's lines are
    // read, so that both presses are fully handled by then.
    started.coordinator.reset();
    started.thread.join();
    const auto lines = host->seen();
    std::vector<std::string> events;
    for (const auto & line : lines)
        if (line.starts_with("event recording-state-event"))
            events.push_back(line.substr(line.find('{')));
    EXPECT_EQ(events, (std::vector<std::string>{R"({"phase":"started"})", R"({"phase":"locked"})",
                                                R"({"phase":"stopped"})"}));
    EXPECT_EQ(host->stops.size(), 1u);
}

} // namespace
} // namespace sonvera::actions
