/*
 * Runs the after-stop task on dictations recorded through the audio manager and checks what
 * reaches the history, the recordings folder, the text output and the front end. A Dictation has
 * already started and stopped when its constructor returns, so a test sets the transcriber, the
 * rewriter or the settings between that and run(). The task is called directly on the test's
 * thread, so its results can be read as soon as run() returns. Its request carries the generation
 * noted at the stop, by which a later cancel can be recognised.
 */
#include "actions/dictation/action_map.h"
#include "actions/dictation/after_stop_task.h"
#include "actions/dictation/outcome_events.h"
#include "fake_host.h"
#include "managers/audio/wav_file.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace sonvera::actions {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

// A dictation recorded through the real audio manager and stopped, with its task not yet run.
struct Dictation {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();

    // Half a second of sound by default, at 16000 samples a second. The checks are EXPECT_ because
    // the ASSERT_ macros return from the function and cannot be used in a constructor.
    explicit Dictation(std::size_t samples = 8000, const char * binding = "transcribe") {
        host->make_manager();
        find_action(binding)->start(*host, binding, "ctrl+space");
        EXPECT_TRUE(host->manager->is_recording());
        if (samples > 0) {
            EXPECT_TRUE(host->backend->push(std::vector<float>(samples, 0.02f)));
        }
        // The stop only queues the request in the host; the recording goes on until run() ends it.
        find_action(binding)->stop(*host, binding, "ctrl+space");
    }
    AfterStopRequest request() const { return host->stops.at(0); }
    void run() { run_transcription_task(*host, request()); }

    std::vector<std::string> events(const std::string & name) const {
        std::vector<std::string> out;
        // A matching line is cut after its name: 7 is the six characters of "event " plus the
        // space behind the name, which leaves the payload alone.
        for (const auto & line : host->seen())
            if (line.starts_with("event " + name + " "))
                out.push_back(line.substr(name.size() + 7));
        return out;
    }
    // The iterator throws if the folder is missing or is a plain file, so the history test calls
    // this only after putting the folder back.
    std::vector<std::filesystem::path> recordings() const {
        std::vector<std::filesystem::path> out;
        for (const auto & file : std::filesystem::directory_iterator(host->history_manager->recordings_dir()))
            out.push_back(file.path());
        return out;
    }
    // A lookup that fails is a test failure; one that works but finds no row gives nullopt, which
    // is what the cancel tests expect. The first entry of a new history has id 1.
    std::optional<history::HistoryEntry> row(std::int64_t id = 1) const {
        auto found = host->history_manager->get_entry_by_id(id);
        EXPECT_TRUE(found);
        return found ? *found : std::nullopt;
    }
};

TEST(AfterStopTask, ShortRecordingIsPaddedStoredWithItsWavAndHandedToTheTextOutput) {
    Dictation d(8000);
    d.run();
    ASSERT_EQ(d.host->transcribed.size(), 1u);
    const auto & sent = d.host->transcribed[0];
    ASSERT_EQ(sent.size(), 20000u);
    // The speech is 0.02 throughout, so exact zeros can only be padding: 20000 - 8000 = 12000.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0.0f), 12000);

    const auto files = d.recordings();
    ASSERT_EQ(files.size(), 1u);
    auto wav = audio::read_wav_file(files[0]);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->samples.size(), 20000u);

    const auto row = d.row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->file_name, files[0].filename().string());
    EXPECT_EQ(row->transcription_text, "hello world");
    EXPECT_FALSE(row->post_process_requested);
    EXPECT_FALSE(row->post_processed_text);
    EXPECT_FALSE(row->post_process_prompt);
    EXPECT_EQ(row->language, "en");

    ASSERT_EQ(d.host->pastes.size(), 1u);
    const auto & job = d.host->pastes[0];
    EXPECT_EQ(job.text, "hello world");
    EXPECT_EQ(job.sample_count, 20000u);
    // The job carries the generation noted at the stop and a pointer to the manager's live
    // counter, so the two can still be compared after the handover.
    EXPECT_EQ(job.generation, d.request().generation);
    EXPECT_EQ(job.cancel_generation->load(), d.host->manager->cancel_generation());
    EXPECT_TRUE(d.events("transcription-complete-event").empty()); // the text output sends it
    const auto lines = d.host->seen();
    EXPECT_EQ(lines.back(), "pipeline finished");
    EXPECT_EQ(lines[lines.size() - 2], "unload transcription session");
}

TEST(AfterStopTask, PostProcessingBindingStoresTheRewriteAndItsPrompt) {
    Dictation d(16000, "transcribe_with_post_process");
    // Set after the stop but before the run, so the task has to read the prompts when it runs.
    // That a rewrite is wanted comes from the binding's action, through the request.
    d.host->app->change([](settings::AppSettings & s) {
        s.post_process_prompts = {{"p1", "Tidy", "Tidy this: ${output}"}};
        s.post_process_selected_prompt_id = "p1";
    });
    d.host->rewriter = [](std::string_view text) {
        return std::optional<std::string>("Tidy: " + std::string(text));
    };
    d.run();
    EXPECT_EQ(d.host->transcribed.at(0).size(), 16000u); // one second is not padded
    const auto row = d.row();
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->post_process_requested);
    // The history keeps the raw text beside the rewrite; only the rewrite is pasted.
    EXPECT_EQ(row->transcription_text, "hello world");
    EXPECT_EQ(row->post_processed_text, "Tidy: hello world");
    EXPECT_EQ(row->post_process_prompt, "Tidy this: ${output}");
    EXPECT_EQ(d.host->pastes.at(0).text, "Tidy: hello world");
}

TEST(AfterStopTask, FailedTranscriptionReportsTheErrorFirstAndKeepsTheRecording) {
    Dictation d;
    d.host->transcriber = [](std::vector<float>) {
        return std::expected<transcription::TranscriptionResult, transcription::TranscriptionFailure>(
            std::unexpect, transcription::TranscriptionFailure{"Model not loaded", false});
    };
    d.run();
    const auto lines = d.host->seen();
    const auto error =
        std::find(lines.begin(), lines.end(), R"(event transcription-error "Model not loaded")");
    // Matched by its start only, because the wait that follows differs from run to run. The 1.25
    // is the padded 20000 samples divided by 16000.
    const auto complete = std::find_if(lines.begin(), lines.end(), [](const std::string & l) {
        return l.starts_with(
            R"(event transcription-complete-event {"outcome":"failed","audio_seconds":1.25)");
    });
    ASSERT_NE(error, lines.end());
    ASSERT_NE(complete, lines.end());
    EXPECT_LT(error, complete);
    const auto row = d.row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->transcription_text, "");
    EXPECT_EQ(d.recordings().size(), 1u);
    EXPECT_TRUE(d.host->pastes.empty());
    EXPECT_EQ(lines.back(), "pipeline finished");
}

TEST(AfterStopTask, AHistoryThatCannotKeepADictationSaysSoOnceAndTheTextIsStillDelivered) {
    Dictation d;
    const auto & history = *d.host->history_manager;
    // `n` is the index of the new request in the host's list, where 0 belongs to the constructor's
    // dictation. A failed ASSERT_ leaves only the lambda, hence the ASSERT_NO_FATAL_FAILURE around
    // the calls.
    const auto again = [&](std::size_t n) {
        find_action("transcribe")->start(*d.host, "transcribe", "ctrl+space");
        ASSERT_TRUE(d.host->backend->push(std::vector<float>(8000, 0.02f)));
        find_action("transcribe")->stop(*d.host, "transcribe", "ctrl+space");
        run_transcription_task(*d.host, d.host->stops.at(n));
    };
    // The recording cannot be written (its folder is gone, a file in its place): the entry is kept
    // without it, and the user told once.
    std::filesystem::remove_all(history.recordings_dir());
    std::ofstream(history.recordings_dir()) << "not a folder";
    d.run();
    ASSERT_NO_FATAL_FAILURE(again(1));
    ASSERT_EQ(d.host->pastes.size(), 2u);
    EXPECT_EQ(d.host->pastes[1].text, "hello world");
    for (std::int64_t id : {1, 2}) {
        const auto row = d.row(id);
        ASSERT_TRUE(row) << id;
        EXPECT_EQ(row->file_name, "");
        EXPECT_EQ(row->transcription_text, "hello world");
    }
    auto told = d.events("history-not-kept");
    // The second loss finds its bit already set in the host, so two lost recordings give one
    // notice and one hold of the overlay.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(R"({"lost":"recording","error":")")) << told[0];
    const auto lines = d.host->seen();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "overlay held 4000 ms"), 1);

    // The recording is written again but the database cannot take the entry: nothing is kept, no
    // recording left behind, and this loss is told too.
    std::filesystem::remove(history.recordings_dir());
    std::filesystem::create_directories(history.recordings_dir());
    // A directory where the database file belongs keeps the entry from being stored. The rows are
    // checked before this step, while the database can still be read.
    std::filesystem::remove(history.db_path());
    std::filesystem::create_directories(history.db_path());
    ASSERT_NO_FATAL_FAILURE(again(2));
    ASSERT_EQ(d.host->pastes.size(), 3u);
    EXPECT_EQ(d.host->pastes[2].text, "hello world");
    EXPECT_TRUE(d.recordings().empty());
    told = d.events("history-not-kept");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[1].starts_with(R"({"lost":"entry","error":")")) << told[1];
}

TEST(AfterStopTask, OutcomesWithoutText) {
    {
        SCOPED_TRACE("stop for a binding that is not recording");
        Dictation d;
        auto request = d.request();
        // The manager is recording for "transcribe", so a stop for the other binding gets no
        // samples. The recording stays active and is cancelled at the end of the block.
        request.binding_id = "transcribe_with_post_process";
        run_transcription_task(*d.host, request);
        EXPECT_EQ(d.events("transcription-complete-event").size(), 1u);
        EXPECT_TRUE(d.events("transcription-complete-event")[0].starts_with(
            R"({"outcome":"empty","audio_seconds":0.0,)"))
            << d.events("transcription-complete-event")[0];
        EXPECT_TRUE(d.host->transcribed.empty());
        d.host->manager->cancel_recording();
    }
    {
        SCOPED_TRACE("empty recording");
        Dictation d(0);
        d.run();
        EXPECT_EQ(d.events("transcription-complete-event").size(), 1u);
        EXPECT_TRUE(d.recordings().empty());
        EXPECT_TRUE(d.host->transcribed.empty());
    }
    {
        SCOPED_TRACE("no words");
        Dictation d;
        d.host->transcriber = [](std::vector<float>) { return transcription::TranscriptionResult{}; };
        d.run();
        const auto complete = d.events("transcription-complete-event");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_TRUE(complete[0].find(R"("audio_seconds":1.25)") != std::string::npos) << complete[0];
        EXPECT_TRUE(d.host->pastes.empty());
        EXPECT_TRUE(d.row()); // the row is kept with its recording
    }
    {
        SCOPED_TRACE("paste thread cannot start");
        Dictation d;
        // On the normal path the text output sends the completion event. It cannot start here, so
        // the task has to report the end itself.
        d.host->paste_thread_starts = false;
        d.run();
        const auto complete = d.events("transcription-complete-event");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_TRUE(complete[0].starts_with(R"({"outcome":"failed")"));
    }
}

// A cancel at each checkpoint: no event, no history row, no recording left behind, no paste, and the
// coordinator still released.
TEST(AfterStopTask, CancelAtEachStageLeavesNothingBehind) {
    {
        SCOPED_TRACE("before the stop");
        Dictation d;
        cancel_current_operation(*d.host);
        d.run();
        EXPECT_TRUE(d.events("transcription-complete-event").empty());
        EXPECT_TRUE(d.host->transcribed.empty());
        EXPECT_EQ(d.host->seen().back(), "pipeline finished");
    }
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "during a transcription that then fails" : "during the transcription");
        Dictation d;
        // Cancelling inside the transcriber places the cancel exactly between the start of the
        // transcription and its result, without timing. The host is captured as a plain pointer,
        // since a shared one stored in the host's own member would keep the host alive forever.
        d.host->transcriber = [host = d.host.get(), fail](std::vector<float>) {
            host->manager->cancel_recording();
            if (fail)
                return std::expected<transcription::TranscriptionResult, transcription::TranscriptionFailure>(
                    std::unexpect, transcription::TranscriptionFailure{"worker stopped", true});
            return std::expected<transcription::TranscriptionResult, transcription::TranscriptionFailure>(
                transcription::TranscriptionResult{"late text", std::nullopt, std::nullopt});
        };
        d.run();
        EXPECT_TRUE(d.events("transcription-complete-event").empty());
        EXPECT_TRUE(d.events("transcription-error").empty());
        EXPECT_TRUE(d.host->pastes.empty());
        EXPECT_FALSE(d.row());
        EXPECT_TRUE(d.recordings().empty());
        EXPECT_EQ(d.host->seen().back(), "pipeline finished");
    }
    {
        SCOPED_TRACE("while the language model answers");
        Dictation d(8000, "transcribe_with_post_process");
        // Shared and captured by value, so that the flag outlives this block if the rewriter is
        // still waiting on it when the task has returned.
        auto release = std::make_shared<std::atomic<bool>>(false);
        d.host->rewriter = [release](std::string_view) {
            while (!release->load())
                std::this_thread::sleep_for(1ms);
            return std::optional<std::string>("too late");
        };
        std::thread canceller([&] {
            // Gives the task time to reach the rewriter before the cancel.
            std::this_thread::sleep_for(50ms);
            d.host->manager->cancel_recording();
        });
        const auto began = std::chrono::steady_clock::now();
        d.run();
        canceller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
        // Set only after run() has returned: the task must give up on the rewriter by itself, and
        // one that waited for the answer would hang here.
        release->store(true);
        EXPECT_TRUE(d.host->pastes.empty());
        EXPECT_FALSE(d.row());
        EXPECT_TRUE(d.recordings().empty());
    }
}

TEST(RecordingNames, AreUniqueWithinOneSecond) {
    audio_toolkit::testing::TempDir dir;
    const auto first = reserve_recording_path(dir.path(), 1700000000);
    // No file is written between the two calls, so the first call itself has to claim its name for
    // the second to get "-2".
    const auto second = reserve_recording_path(dir.path(), 1700000000);
    EXPECT_EQ(first.filename(), "tarvo-1700000000.wav");
    EXPECT_EQ(second.filename(), "tarvo-1700000000-2.wav");
}

TEST(OutcomeEvents, PayloadHasItsThreeMembersInOrder) {
    const auto stop = std::chrono::steady_clock::time_point{} + 10s;
    EXPECT_EQ(
        json::write(transcription_complete_payload(TranscriptionOutcome::typed, 40000, stop, stop + 800ms)),
        R"({"outcome":"typed","audio_seconds":2.5,"wait_seconds":0.8})");
    // Here `now` lies one second before the stop, and the wait must come out as 0.0, not -1.0.
    EXPECT_EQ(json::write(transcription_complete_payload(TranscriptionOutcome::silent, 0, stop, stop - 1s)),
              R"({"outcome":"silent","audio_seconds":0.0,"wait_seconds":0.0})");
}

} // namespace
} // namespace sonvera::actions
