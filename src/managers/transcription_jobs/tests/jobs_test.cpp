// The job queue with a scripted engine: order, duplicates, cancellation, yielding to dictations,
// progress and the history writes.
#include "commands/history/history_commands.h"
#include "harness.h"

#include "audio_toolkit/vad/voice_activity_detector.h"

#include <algorithm>
#include <future>

namespace sonvera::transcription_jobs::testing {
namespace {

using engine_supervisor::EngineError;
using worker_protocol::Transcript;

// The level is constant and non-zero, so a clip is known by its length alone: one second gives
// 16000 samples, which the tests read back as "heard 16000".
std::vector<float> tone(double seconds) {
    return std::vector<float>(std::size_t(seconds * 16000), 0.3f);
}

// A backend that hears speech in every frame with sound in it.
class LevelDetector final : public audio_toolkit::VoiceActivityDetector {
public:
    // Gives no frame result whatever it is fed; the detection is in is_voice and probabilities.
    audio_toolkit::VadFrameResult push_frame(std::span<const float>) override { return std::nullopt; }
    std::size_t frame_size() const override { return 512; }
    // One non-zero sample is enough, so a frame that straddles the edge of a pause counts as
    // speech and only a wholly silent frame does not.
    std::expected<bool, audio_toolkit::VadError> is_voice(std::span<const float> frame) override {
        return std::any_of(frame.begin(), frame.end(), [](float s) { return s != 0.0f; });
    }
    void reset() override {}
    std::expected<std::vector<float>, audio_toolkit::VadError>
    probabilities(std::span<const float> samples) override {
        // One value for each whole frame of 512, and a shorter tail gets none: 16000 samples give
        // 31 values and leave 128 samples over. The dereference relies on is_voice above returning
        // a value for every input.
        std::vector<float> out;
        for (std::size_t at = 0; at + 512 <= samples.size(); at += 512)
            out.push_back(*is_voice(samples.subspan(at, 512)) ? 1.0f : 0.0f);
        return out;
    }
};

// Sound with one second of silence before every half minute.
std::vector<float> speech_with_pauses(double seconds) {
    // The bound includes a pause that ends exactly with the clip. For 120 s the silences start at
    // 29, 59, 89 and 119 s; the last one runs to the end, so three have sound on both sides.
    auto samples = tone(seconds);
    for (std::size_t pause = 29 * 16000; pause + 16000 <= samples.size(); pause += 30 * 16000)
        std::fill_n(samples.begin() + std::ptrdiff_t(pause), 16000, 0.0f);
    return samples;
}

TEST(TranscriptionJobs, RetriesRunBeforeFilesAndNothingIsQueuedTwice) {
    Harness h;
    ASSERT_TRUE(h.manager->load_model("model"));
    const auto file_a = h.add_recording(tone(1)), file_b = h.add_recording(tone(1)),
               retry = h.add_recording(tone(1));
    // The queue is filled before it is started, so all five calls meet jobs that are still waiting
    // and the events can be compared without racing the worker.
    auto & jobs = h.queue();
    jobs.enqueue(file_a, false);
    jobs.enqueue(file_b, false);
    jobs.enqueue(retry, true);
    jobs.enqueue(file_a, true); // already queued: no event, no second job
    jobs.enqueue(retry, false);
    EXPECT_TRUE(h.manager->jobs_active.load());
    EXPECT_EQ(h.events.of(transcription_job_event),
              (std::vector<std::string>{queued(file_a), queued(file_b), queued(retry)}));

    jobs.start();
    // file_b was queued last among the plain files, so its end means that the other two jobs are
    // over as well.
    ASSERT_TRUE(h.events.wait_for(finished(file_b)));
    // The payload with percent 0 marks the start of a job, so keeping only those gives the order
    // in which the jobs ran.
    std::vector<std::string> runs;
    for (const auto & payload : h.events.of(transcription_job_event))
        if (payload.find("\"percent\":0}") != std::string::npos)
            runs.push_back(payload);
    EXPECT_EQ(runs, (std::vector<std::string>{running(retry, 0), running(file_a, 0), running(file_b, 0)}));
    EXPECT_EQ(h.text_of(retry), "heard 16000");
    // The queue is empty again, and the model may be released.
    for (int i = 0; i < 100 && jobs.active(); ++i)
        std::this_thread::sleep_for(10ms);
    // The loop above allows up to a second (100 times 10 ms) for the queue to go idle, as the
    // finished event alone is not taken as proof of it.
    EXPECT_FALSE(h.manager->jobs_active.load());
}

TEST(TranscriptionJobs, ATwoMinuteRecordingReportsRisingProgressAndBecomesParagraphs) {
    Harness h;
    // Whatever backend the settings name, the level detector is used, so the cuts depend only on
    // the zeros written into the clip.
    h.vad_factory = [](settings::VadBackend) -> audio_toolkit::VadBackendResult {
        return std::make_unique<LevelDetector>();
    };
    ASSERT_TRUE(h.manager->load_model("model"));
    const auto id = h.add_recording(speech_with_pauses(120));
    auto & jobs = h.queue();
    jobs.start();
    jobs.enqueue(id, true);
    ASSERT_TRUE(h.events.wait_for(finished(id)));
    // Cut in the three pauses: four chunks, each a paragraph, every sample in one of them.
    const auto sent = h.events.of(transcription_job_event);
    // One queued, five running and one finished. Five fits a report at 0 and one after each of the
    // four chunks.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent.front(), queued(id));
    EXPECT_EQ(sent[1], running(id, 0));
    EXPECT_EQ(sent[5], running(id, 100));
    EXPECT_EQ(sent.back(), finished(id));
    std::size_t heard = 0, paragraphs = 0;
    const std::string text = h.text_of(id);
    // Each step moves past "heard " and stoul stops at the first character that is not a digit, so
    // every paragraph adds its own sample count.
    for (std::size_t at = 0; (at = text.find("heard ", at)) != std::string::npos; at += 6, ++paragraphs)
        heard += std::stoul(text.substr(at + 6));
    EXPECT_EQ(paragraphs, 4u) << text;
    // The sum must be exactly 1920000: a sample lost at a cut would lower it, and one sent in two
    // chunks would raise it.
    EXPECT_EQ(heard, 120u * 16000) << text;
    // Four paragraphs have three gaps between them, and a blank line takes two newlines, hence 6.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    const auto updates = h.events.of(history::history_update_event);
    ASSERT_FALSE(updates.empty());
    EXPECT_NE(updates.back().find("\"action\":\"updated\""), std::string::npos) << updates.back();
}

TEST(TranscriptionJobs, FailuresLeaveTheEntryAsItWas) {
    struct Case {
        std::string name;
        // Runs after the model is loaded and before the queue is made. It returns the id to
        // enqueue, which need not belong to an entry.
        std::function<std::int64_t(Harness &)> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"only empty texts",
         [](Harness & h) {
             // The engine succeeds here with a default transcript, so it is the job that must turn
             // empty text into a failure.
             h.script->on_run.push_back([](const std::vector<float> &) { return Transcript{}; });
             return h.add_recording(tone(1));
         },
         "Recording contains no speech"},
        {"a vanished recording",
         [](Harness & h) {
             const auto id = h.add_recording(tone(1));
             // The fixed name relies on each case having its own harness, where this is the first
             // recording. remove only returns false for a file that is not there, so a wrong name
             // would show up as a job that finishes.
             std::filesystem::remove(h.history->recordings_dir() / "rec-1.wav");
             return id;
         },
         "Failed to load audio: cannot open "},
        {"an empty recording", [](Harness & h) { return h.add_recording({}); },
         "Recording has no audio samples"},
        {"a missing entry", [](Harness &) { return std::int64_t(4242); }, "History entry 4242 not found"},
        {"an engine failure",
         [](Harness & h) {
             h.script->on_run.push_back(
                 [](const std::vector<float> &) -> std::expected<Transcript, EngineError> {
                     return std::unexpected(EngineError{EngineError::Message{"the worker crashed"}});
                 });
             return h.add_recording(tone(1));
         },
         "murmex-cpp transcription failed: "},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.manager->load_model("model"));
        const auto id = c.prepare(h);
        auto & jobs = h.queue();
        jobs.start();
        jobs.enqueue(id, true);
        std::string last;
        // Polls for up to 10 s (2000 times 5 ms), since the full error text is not known
        // beforehand. A finished event also ends the loop, so a job that wrongly succeeds is
        // reported at once instead of after the whole wait.
        for (int i = 0; i < 2000; ++i) {
            const auto sent = h.events.of(transcription_job_event);
            last = sent.empty() ? "" : sent.back();
            if (last.find("failed") != std::string::npos || last == finished(id))
                break;
            std::this_thread::sleep_for(5ms);
        }
        // Only the first 30 characters are compared here, because the error message follows the
        // state; the next check looks for that message.
        EXPECT_TRUE(last.starts_with(job(id, R"({"state":"failed")").substr(0, 30))) << last;
        EXPECT_NE(last.find(c.error), std::string::npos) << last;
        // Id 4242 has no entry whose text could be read back.
        if (id != 4242) {
            EXPECT_EQ(h.text_of(id), "before");
        }
    }
}

TEST(TranscriptionJobs, CancellingQueuedOrRunningJobsKeepsTheOldText) {
    Harness h;
    ASSERT_TRUE(h.manager->load_model("model"));
    // A handshake with the engine thread: entered reports that the first chunk has reached the
    // engine, and release keeps it there until the cancellations have been made.
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    h.script->on_run.push_back([&](const std::vector<float> & samples) {
        // A promise can be set only once and a second set_value throws, so this step must serve a
        // single run.
        entered.set_value();
        release_future.wait();
        Transcript t;
        t.text = "heard " + std::to_string(samples.size());
        return t;
    });
    // 70 s has to make more than one chunk, or the count of one run below would not show that the
    // job stopped early.
    const auto running_id = h.add_recording(tone(70)), waiting_id = h.add_recording(tone(1));
    auto & jobs = h.queue();
    jobs.start();
    jobs.enqueue(running_id, true);
    // Without this wait the job might still be in the queue when it is cancelled, and the test
    // would take the queued path twice.
    entered.get_future().wait();
    jobs.enqueue(waiting_id, false);

    jobs.cancel_entry(waiting_id); // queued: "finished" at once
    EXPECT_EQ(h.events.of(transcription_job_event).back(), finished(waiting_id));
    jobs.cancel_entry(running_id); // running: "finished" once the job has stopped
    // The engine is still held by release, so the job cannot have stopped yet and its finished
    // event must not be there.
    EXPECT_NE(h.events.of(transcription_job_event).back(), finished(running_id));
    jobs.cancel_entry(777); // no job: nothing
    release.set_value();
    ASSERT_TRUE(h.events.wait_for(finished(running_id)));
    EXPECT_EQ(h.text_of(running_id), "before");
    EXPECT_EQ(h.text_of(waiting_id), "before");
    // The job stopped after the chunk it was on; the worker is free for the next dictation.
    EXPECT_EQ(h.script->runs.size(), 1u);
    auto dictation = h.manager->transcribe(std::chrono::steady_clock::now(), tone(1));
    ASSERT_TRUE(dictation) << dictation.error().text;
    EXPECT_EQ(dictation->text, "heard 16000");
}

TEST(TranscriptionJobs, AJobWaitsForTheDictationToEnd) {
    Harness h;
    ASSERT_TRUE(h.manager->load_model("model"));
    const auto id = h.add_recording(tone(1));
    // Set before the job exists, so the job meets the dictation from its very start.
    h.dictating = true;
    auto & jobs = h.queue();
    jobs.start();
    jobs.enqueue(id, true);
    // The job is announced as running before it waits, so this event does not mean that the engine
    // has been called.
    ASSERT_TRUE(h.events.wait_for(running(id, 0)));
    // Time in which a job that ignored the dictation would reach the engine. A slow machine can
    // only weaken this check, not make it fail.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(h.script->runs.empty());
    h.dictating = false;
    ASSERT_TRUE(h.events.wait_for(finished(id)));
    EXPECT_EQ(h.text_of(id), "heard 16000");
}

TEST(TranscriptionJobs, DeletingAnEntryCancelsItsJob) {
    Harness h;
    ASSERT_TRUE(h.manager->load_model("model"));
    const auto id = h.add_recording(tone(1));
    auto & jobs = h.queue(); // not started: the job waits in the queue
    jobs.enqueue(id, true);
    // Only the second callback touches the queue; the first returns a default entry to satisfy the
    // service.
    const commands::TranscriptionJobsService service{
        [](const std::string &) -> std::expected<history::HistoryEntry, std::string> { return {}; },
        [&jobs](std::int64_t entry) { jobs.cancel_entry(entry); }};
    ASSERT_TRUE(commands::delete_history_entry(*h.history, service, id));
    // No worker is running, so the event must come from the cancellation itself, within the delete
    // call, and needs no waiting.
    EXPECT_EQ(h.events.of(transcription_job_event).back(), finished(id));
    EXPECT_FALSE(jobs.active());
    EXPECT_FALSE(h.manager->jobs_active.load());
}

} // namespace
} // namespace sonvera::transcription_jobs::testing
