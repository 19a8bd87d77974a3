// Jobs that the end of the process cut off: a queue in a child process killed with SIGKILL while its job
// runs, and a second queue on the same data that takes the job up again.
#include "harness.h"
#include "managers/transcription_jobs/pending_jobs.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace sonvera::transcription_jobs::testing {
namespace {

using engine_supervisor::EngineError;
using worker_protocol::Transcript;

std::vector<float> resume_tone(double seconds) {
    return std::vector<float>(std::size_t(seconds * 16000), 0.3f);
}

// The child's side: a file job and a queued one, the first blocking in the engine until the process is
// killed. Reports the two entry ids on `report` once the first runs. Never returns.
[[noreturn]] void run_until_killed(const std::filesystem::path & folder, int report) {
    Harness h(nullptr, nullptr, folder);
    if (!h.manager->load_model("model"))
        std::_Exit(3);
    std::int64_t ids[2] = {h.add_recording(resume_tone(1), ""), h.add_recording(resume_tone(1), "")};
    h.script->on_run.push_back([&](const std::vector<float> &) -> std::expected<Transcript, EngineError> {
        (void)!::write(report, ids, sizeof ids);
        for (;;)
            ::pause();
    });
    h.queue().enqueue(ids[0], false);
    h.queue().enqueue(ids[1], false);
    h.queue().start();
    for (;;)
        ::pause();
}

TEST(ResumedJobs, AJobCutOffBySigkillRunsAgainAtTheNextStartAndThenLeavesNoTrace) {
    audio_toolkit::testing::TempDir folder;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ends[0]);
        run_until_killed(folder.path(), ends[1]);
    }
    ::close(ends[1]);
    std::int64_t ids[2] = {0, 0};
    pollfd readable{ends[0], POLLIN, 0};
    const bool running = ::poll(&readable, 1, 120'000) == 1 && ::read(ends[0], ids, sizeof ids) == sizeof ids;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ends[0]);
    ASSERT_TRUE(running) << "the child's job never started";
    ASSERT_TRUE(WIFSIGNALED(status));

    Harness h(nullptr, nullptr, folder.path());
    ASSERT_EQ(h.text_of(ids[0]), "");
    ASSERT_TRUE(h.manager->load_model("model"));
    auto & jobs = h.queue();
    jobs.start();
    ASSERT_TRUE(h.events.wait_for(finished(ids[1])));
    EXPECT_EQ(h.text_of(ids[0]), "heard 16000");
    EXPECT_EQ(h.text_of(ids[1]), "heard 16000");
    // The running job first, then the one that waited behind it.
    const auto events = h.events.of(transcription_job_event);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], queued(ids[0]));
    EXPECT_EQ(events[1], queued(ids[1]));
    EXPECT_FALSE(std::filesystem::exists(h.pending_jobs_file()));
}

TEST(ResumedJobs, AJobThatKeepsEndingTheProcessAndABrokenListAreNotResumed) {
    Harness h;
    ASSERT_TRUE(h.manager->load_model("model"));
    const auto given_up = h.add_recording(resume_tone(1), ""), resumed = h.add_recording(resume_tone(1), "");
    ASSERT_TRUE(write_pending_jobs(
        h.pending_jobs_file(), {{given_up, false, max_job_restarts}, {resumed, true, max_job_restarts - 1}}));
    h.queue().start();
    ASSERT_TRUE(h.events.wait_for(finished(resumed)));
    EXPECT_EQ(h.text_of(given_up), "");
    EXPECT_EQ(h.events.of(transcription_job_event).front(), queued(resumed));
    EXPECT_FALSE(std::filesystem::exists(h.pending_jobs_file()));

    // What cannot be read is left as it is and resumes nothing.
    Harness broken;
    { std::ofstream(broken.pending_jobs_file()) << "{\"jobs\": [1, 2"; }
    broken.queue().start();
    EXPECT_TRUE(broken.events.of(transcription_job_event).empty());
    EXPECT_TRUE(std::filesystem::exists(broken.pending_jobs_file()));
}

TEST(ResumedJobs, ThePendingListRoundTripsAndEmptyRemovesIt) {
    audio_toolkit::testing::TempDir folder;
    const auto file = folder / "transcription_jobs.json";
    EXPECT_EQ(read_pending_jobs(file), std::vector<PendingJob>{});
    const std::vector<PendingJob> jobs = {{7, false, 0}, {3, true, 1}};
    ASSERT_TRUE(write_pending_jobs(file, jobs));
    EXPECT_EQ(read_pending_jobs(file), jobs);
    ASSERT_TRUE(write_pending_jobs(file, {}));
    EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
} // namespace sonvera::transcription_jobs::testing
