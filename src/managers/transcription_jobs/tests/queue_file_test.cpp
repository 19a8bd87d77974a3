// Files added to the history: real containers made by ffmpeg from espeak-ng speech, and the files that
// must leave nothing behind.
#include "harness.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace sonvera::transcription_jobs::testing {
namespace {

namespace fs = std::filesystem;
using audio_toolkit::testing::run_program;

// Sorted because directory iteration has no specified order; the result can then be compared with
// a list.
std::vector<std::string> recordings_in(const fs::path & dir) {
    std::vector<std::string> names;
    for (const auto & entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class QueueFile : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so a missing espeak-ng shows up as
    // one clear failure.
    void SetUp() override {
        ASSERT_TRUE(run_program({"espeak-ng", "-v", "en-us", "-w", (h.dir / "speech.wav").string(),
                                 "Background jobs read every kind of file."}));
        ASSERT_TRUE(h.manager->load_model("model"));
    }
    // The codec options go between the input and the output name, because ffmpeg applies options
    // to the next file on the command line. A failure is only an EXPECT, as ASSERT cannot be used
    // in a function that returns a value.
    fs::path convert(const std::string & name, const std::vector<std::string> & codec) {
        std::vector<std::string> argv{
            "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (h.dir / "speech.wav").string()};
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.push_back((h.dir / name).string());
        EXPECT_TRUE(run_program(argv)) << name;
        return h.dir / name;
    }
    // googletest builds a new fixture for each test, so entries, recordings and events do not
    // carry over.
    Harness h;
};

TEST_F(QueueFile, EachContainerBecomesAnEntryThatIsTranscribed) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
        {"speech file.wav", {"-ar", "44100", "-ac", "2"}},
        {"speech.mp3", {"-c:a", "libmp3lame"}},
        {"speech.opus", {"-c:a", "libopus"}},
        {"speech.m4a", {"-c:a", "aac"}},
    };
    std::uint64_t clock = 1'700'000'000'123;
    // The parts are put together by hand here instead of through h.queue(), so that the clock can
    // be replaced.
    JobParts parts;
    parts.history = h.history;
    parts.transcription = [this] { return h.manager; };
    parts.emit = [this](std::string_view event, const std::string & payload) {
        return h.events.record(event, payload);
    };
    parts.now_ms = [&clock] { return clock; }; // every file within the same millisecond
    h.jobs = std::make_unique<TranscriptionJobs>(std::move(parts));
    h.jobs->start();
    std::vector<std::int64_t> ids;
    for (const auto & [name, codec] : files) {
        SCOPED_TRACE(name);
        const auto path = convert(name, codec);
        auto entry = h.jobs->queue_file(path);
        ASSERT_TRUE(entry) << entry.error();
        // The entry keeps the name of the file as it was given, including the space in the first
        // one.
        EXPECT_EQ(entry->source_name, name);
        // The clock counts milliseconds and the entry whole seconds: 1700000000123 becomes
        // 1700000000.
        EXPECT_EQ(entry->timestamp, 1'700'000'000);
        EXPECT_FALSE(entry->saved);
        // This is the entry as queue_file returned it; the text that the job writes is read from
        // the history further down.
        EXPECT_TRUE(entry->transcription_text.empty());
        // The prefix leaves off the last digit of 1700000000123, so a name whose number ends in
        // another digit passes too.
        EXPECT_TRUE(entry->file_name.starts_with("tarvo-file-170000000012")) << entry->file_name;
        ids.push_back(entry->id);
    }
    for (const auto id : ids) {
        ASSERT_TRUE(h.events.wait_for(finished(id)));
        // About 2.5 s of speech at 16 kHz, whatever the container.
        const auto text = h.text_of(id);
        ASSERT_TRUE(text.starts_with("heard ")) << text;
        // Allows 24000 to 56000 samples, or 1.5 to 3.5 s. The 44.1 kHz file read without
        // resampling would give about 110000 and fail.
        EXPECT_NEAR(std::stod(text.substr(6)), 40000.0, 16000.0) << text;
    }
    // As many recordings as files, although the clock never moved: no file took the place of an
    // earlier one.
    EXPECT_EQ(recordings_in(h.history->recordings_dir()).size(), files.size());
}

TEST_F(QueueFile, CallsOfOneMillisecondEachKeepTheirOwnAudio) {
    // Two clips of different lengths, queued from many threads while the clock stands still.
    const auto clip_a = h.dir / "speech.wav";
    const auto clip_b = h.dir / "short.wav";
    ASSERT_TRUE(run_program({"espeak-ng", "-v", "en-us", "-w", clip_b.string(), "Short."}));
    JobParts parts;
    parts.history = h.history;
    parts.transcription = [this] { return h.manager; };
    parts.emit = [this](std::string_view event, const std::string & payload) {
        return h.events.record(event, payload);
    };
    parts.now_ms = [] { return std::uint64_t{1'700'000'000'123}; };
    // This queue is not started, so the jobs stay waiting and only the adding of files is under
    // test.
    h.jobs = std::make_unique<TranscriptionJobs>(std::move(parts));
    constexpr int calls = 40;
    // Sized before the threads start, so each caller writes its own slot without a lock and
    // nothing is reallocated meanwhile. Each slot begins as an error, so only a successful call
    // can make it pass.
    std::vector<std::expected<history::HistoryEntry, std::string>> answers(calls, std::unexpected(""));
    std::vector<std::thread> callers;
    for (int i = 0; i < calls; ++i)
        callers.emplace_back([&, i] { answers[i] = h.jobs->queue_file(i % 2 ? clip_b : clip_a); });
    // All threads are joined before the first ASSERT, since an early return that destroyed a
    // joinable thread would end the process.
    for (auto & caller : callers)
        caller.join();
    std::set<std::string> names;
    // Gathers the distinct file sizes for each source; a copy that was mixed up or cut short would
    // add a second size to its set.
    std::map<std::string, std::set<std::uintmax_t>> sizes_by_source;
    for (const auto & answer : answers) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->file_name.starts_with("tarvo-file-1700000000123")) << answer->file_name;
        names.insert(answer->file_name);
        sizes_by_source[answer->source_name.value_or("")].insert(
            fs::file_size(h.history->recordings_dir() / answer->file_name));
    }
    // A set drops duplicates, so 40 names for 40 calls means that no two calls shared a file, even
    // with the same time in every name.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(calls));
    // Every copy of a clip holds that clip: one size per source, and the two differ.
    ASSERT_EQ(sizes_by_source.size(), 2u);
    EXPECT_EQ(sizes_by_source["speech.wav"].size(), 1u);
    EXPECT_EQ(sizes_by_source["short.wav"].size(), 1u);
    EXPECT_NE(*sizes_by_source["speech.wav"].begin(), *sizes_by_source["short.wav"].begin());
    // Also rules out leftovers: the folder holds the 40 recordings and nothing else.
    EXPECT_EQ(recordings_in(h.history->recordings_dir()).size(), static_cast<std::size_t>(calls));
}

TEST_F(QueueFile, UnreadableFilesLeaveNothingBehind) {
    // The queue is not started, so a job event found at the end could only come from queue_file.
    auto & jobs = h.queue();
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the file is queued.
    std::ofstream(h.dir / "notes.mp3") << "not audio at all";
    const auto video = h.dir / "video.mp4";
    // A readable container with a video stream and no sound, unlike the other two, which are
    // absent or not media at all.
    ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "color=c=black:s=32x32:d=1", "-c:v", "mpeg4", video.string()}));
    for (const auto & path : {h.dir / "missing.wav", h.dir / "notes.mp3", video}) {
        SCOPED_TRACE(path.string());
        auto entry = jobs.queue_file(path);
        ASSERT_FALSE(entry);
        EXPECT_FALSE(entry.error().empty());
    }
    // The video is queued a second time to check its message; this call too must leave nothing for
    // the checks below to find.
    EXPECT_NE(jobs.queue_file(video).error().find("no audio"), std::string::npos);
    EXPECT_TRUE(recordings_in(h.history->recordings_dir()).empty());
    EXPECT_TRUE(h.events.of(history::history_update_event).empty());
    EXPECT_TRUE(h.events.of(transcription_job_event).empty());
}

TEST_F(QueueFile, ASilentFileIsAddedAndItsJobFindsNoSpeech) {
    const auto silent = h.dir / "silence.wav";
    ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "anullsrc=r=16000:cl=mono", "-t", "2", silent.string()}));
    // The scripted empty answer plays a model that hears nothing in the silence.
    h.script->on_run.push_back([](const std::vector<float> &) { return worker_protocol::Transcript{}; });
    auto & jobs = h.queue();
    jobs.start();
    auto entry = jobs.queue_file(silent);
    ASSERT_TRUE(entry) << entry.error();
    // Silence is no reason for queue_file to refuse the file; it comes to light only when the job
    // runs.
    ASSERT_TRUE(h.events.wait_for(failed(entry->id, "Recording contains no speech")));
    EXPECT_EQ(h.text_of(entry->id), "");
    // The recording stays after the failed job, whereas a file that cannot be read leaves none.
    EXPECT_EQ(recordings_in(h.history->recordings_dir()), std::vector<std::string>{entry->file_name});
}

} // namespace
} // namespace sonvera::transcription_jobs::testing
