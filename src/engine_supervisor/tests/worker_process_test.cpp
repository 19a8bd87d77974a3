// One worker child: start, handshake, exchanges, crash and hang reports, shutdown.
#include "engine_supervisor/compute_environment.h"
#include "engine_supervisor/worker_process.h"
#include "fake_worker.h"
#include "worker_protocol/frame.h"

#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

namespace sonvera::engine_supervisor::testing {
namespace {

using namespace worker_protocol;
namespace fs = std::filesystem;

// Each test starts a child through WorkerProcess::spawn and judges it by the returned value, the
// captured log or the child's /proc entry. The FAKE_ variables in the launch environment choose
// how the child behaves.
class WorkerProcessTest : public LoggedTest {};

// Sends one request and waits for its outcome, with the kind name that a hang's log line will
// carry. A failed send is recorded but does not stop the helper, because kill_unanswered then
// still yields the error. After a timeout the worker has been killed and cannot be asked again.
std::expected<ResponseFrame, WorkerError> ask(WorkerProcess & worker, const Request & request,
                                              std::chrono::nanoseconds timeout = 5s) {
    EXPECT_TRUE(worker.send_frame(*encode_request_frame(request)));
    return worker.kill_unanswered(request_kind_name(request), timeout);
}

// Flattens the three possible outcomes into one string, so that a single comparison also shows the
// error text when an exchange fails unexpectedly.
std::string transcript_text(const std::expected<ResponseFrame, WorkerError> & answer) {
    if (!answer)
        return "error: " + to_string(answer.error());
    const auto * t = std::get_if<response::Transcript>(&answer->response);
    return t ? t->transcript.text : "not a transcript";
}

TEST_F(WorkerProcessTest, HandshakeStoresDevicesAndTheChildHasOnlyItsPipes) {
    auto shared = fake_shared({"FAKE_RUN=report"});
    auto worker = WorkerProcess::spawn(*shared, false, true);
    ASSERT_TRUE(worker) << to_string(worker.error());
    ASSERT_TRUE(shared->devices);
    EXPECT_EQ(shared->devices->size(), 2u);
    // The cache was empty before this spawn, and a first list is stored without a log line.
    EXPECT_TRUE(logged_with("compute devices changed").empty());
    EXPECT_EQ(logged_with(fmt::format("Started transcription worker (pid {})", worker->pid())).size(), 1u);
    // The worker reads the application's level; descriptors 0, 1 and 2 are all it has.
    EXPECT_EQ(transcript_text(ask(*worker, request::Run{})), "DEBUG|0,1,2");
    // An explicit shutdown makes the warning testable here: it is logged only if the child
    // outlasts the grace period.
    worker->shutdown();
    EXPECT_TRUE(logged_with("did not exit").empty());
}

std::vector<std::string> environment_of(pid_t pid) {
    // Linux keeps the environment given at exec in this file, with entries separated by NUL bytes,
    // hence the binary mode and the '\0' delimiter below. An unreadable file gives an empty list.
    std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
    std::vector<std::string> out;
    for (std::string entry; std::getline(in, entry, '\0');)
        out.push_back(entry);
    return out;
}

// Returns whole entries rather than one value, so a variable that was passed twice shows up as
// two. The "=" added to the name keeps longer names with the same beginning out.
std::vector<std::string> entries_named(const std::vector<std::string> & environment, std::string_view name) {
    std::vector<std::string> out;
    for (const auto & entry : environment)
        if (entry.starts_with(std::string(name) + "="))
            out.push_back(entry);
    return out;
}

// Removes a variable from this process's environment and puts it back at the end of the scope.
class UnsetForScope {
public:
    explicit UnsetForScope(const char * name) : name_(name) {
        if (const char * value = std::getenv(name)) {
            // The value is copied before unsetenv, which may invalidate the pointer from getenv. A
            // variable that was not set leaves saved_ empty, and the destructor then changes
            // nothing.
            saved_ = value;
            ::unsetenv(name);
        }
    }
    ~UnsetForScope() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
    }
    UnsetForScope(const UnsetForScope &) = delete;
    UnsetForScope & operator=(const UnsetForScope &) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char * name_;
    std::optional<std::string> saved_;
};

TEST_F(WorkerProcessTest, TheWorkerStartsWithAShortComputeWaitUnlessTheUserChoseOne) {
    // The cases choose the wait themselves: a choice of the test run's own environment is set aside.
    const UnsetForScope policy("OMP_WAIT_POLICY");
    // Both guards must exist before the first spawn, because the worker's environment starts as a
    // copy of this process's own.
    const UnsetForScope spins("GOMP_SPINCOUNT");
    struct Case {
        std::vector<std::string> launch;
        std::vector<std::string> spins;
    };
    // With no choice, the default entry is added. A chosen wait policy suppresses it, so no spin
    // count is expected at all. A chosen spin count passes through once, with no default beside
    // it.
    const Case cases[] = {
        {{}, {compute_wait_entry()}},
        {{"OMP_WAIT_POLICY=active"}, {}},
        {{"GOMP_SPINCOUNT=5"}, {"GOMP_SPINCOUNT=5"}},
    };
    for (const auto & c : cases) {
        auto shared = fake_shared(c.launch);
        auto worker = WorkerProcess::spawn(*shared, false, true);
        ASSERT_TRUE(worker) << to_string(worker.error());
        // The environment is read while the child still runs, since its /proc entry goes away once
        // it is reaped.
        EXPECT_EQ(entries_named(environment_of(worker->pid()), "GOMP_SPINCOUNT"), c.spins)
            << (c.launch.empty() ? "" : c.launch[0]);
        worker->shutdown();
    }
}

TEST_F(WorkerProcessTest, DeviceListChangesAreLoggedByIndexAndKey) {
    auto shared = fake_shared({});
    // The returned worker is a temporary, so its destructor shuts the child down before the next
    // statement. The device list survives in shared, which is what the following spawns are
    // compared with.
    ASSERT_TRUE(WorkerProcess::spawn(*shared, false, true));
    ASSERT_TRUE(WorkerProcess::spawn(*shared, false, true)); // same list: silent
    EXPECT_TRUE(logged_with("compute devices changed").empty());
    ASSERT_TRUE(WorkerProcess::spawn(*shared, true, false)); // no list: cache untouched
    EXPECT_EQ(shared->devices->front().name, "FakeGPU0");
    // The launch environment is read anew by each spawn, so the change affects just the next
    // worker.
    shared->launch.environment = {"FAKE_DEVICES=swapped"};
    ASSERT_TRUE(WorkerProcess::spawn(*shared, false, true));
    // The CPU now stands where FakeGPU0 stood, so the comparison by position finds a difference
    // although the length is still 2.
    const auto changed = logged_with("murmex-cpp compute devices changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].message, "murmex-cpp compute devices changed: [CPU (cpu), FakeGPU0 (fake-gpu)]");
    EXPECT_EQ(changed[0].level, spdlog::level::info);
    EXPECT_EQ(logged_with("Started CPU-only transcription worker").size(), 1u);
}

TEST_F(WorkerProcessTest, LogLevelOffReachesTheWorker) {
    auto shared = fake_shared({"FAKE_RUN=report"});
    // The level is read while spawn builds the child's environment, so it has to be off before the
    // call.
    spdlog::default_logger()->set_level(spdlog::level::off);
    auto worker = WorkerProcess::spawn(*shared, true, false);
    // Restored before the assertions so that logging works again; the running child keeps the OFF
    // it was started with.
    spdlog::default_logger()->set_level(spdlog::level::debug);
    ASSERT_TRUE(worker);
    EXPECT_EQ(transcript_text(ask(*worker, request::Run{})), "OFF|0,1,2");
}

TEST_F(WorkerProcessTest, HandshakeFailures) {
    struct Case {
        const char * script;
        std::string expected;
    };
    // A crash text ends with the last native line, here the fatal message or "fake worker got
    // Hello". With garbage the answers end while the process lives on, so the reap grace runs out
    // and it is killed. A wrong answer is a plain message, and a hang names the 300ms hello limit.
    const Case cases[] = {
        {"FAKE_HELLO=crash", "transcription worker crashed (exit status: 3: fatal: the fake worker crashed)"},
        {"FAKE_HELLO=signal", "transcription worker crashed (signal: 9 (SIGKILL): fake worker got Hello)"},
        {"FAKE_HELLO=wrong", "unexpected transcription worker response: Ok"},
        {"FAKE_HELLO=hang", "transcription worker did not respond within 300ms"},
        {"FAKE_HELLO=garbage", "transcription worker crashed (unresponsive after closing its output; killed: "
                               "fake worker got Hello)"},
    };
    for (const auto & c : cases) {
        clear_logs();
        auto shared = fake_shared({c.script}, hanging_timings());
        auto worker = WorkerProcess::spawn(*shared, false, false);
        ASSERT_FALSE(worker) << c.script;
        EXPECT_EQ(to_string(worker.error()), c.expected) << c.script;
    }
    // The hang's report carries the native output; the garbage's a protocol error.
    clear_logs();
    auto shared = fake_shared({"FAKE_HELLO=hang", "FAKE_STDERR_LINES=2"}, hanging_timings());
    ASSERT_FALSE(WorkerProcess::spawn(*shared, false, false));
    // The returned error holds only the time limit, so the native lines must be looked for in the
    // log.
    const auto hang = logged_with("did not answer hello within 300ms; killed it");
    ASSERT_EQ(hang.size(), 1u);
    EXPECT_EQ(hang[0].level, spdlog::level::err);
    EXPECT_TRUE(hang[0].message.ends_with(
        ". Native output before the hang:\nnative line 1\nnative line 2\nfake worker got Hello"))
        << hang[0].message;
}

TEST_F(WorkerProcessTest, ProtocolErrorAndCrashReportWithAllLines) {
    auto shared = fake_shared({"FAKE_RUN=garbage"});
    auto worker = WorkerProcess::spawn(*shared, false, false);
    ASSERT_TRUE(worker);
    // The unreadable answer ends the response channel, so the exchange is reported as a crash and
    // not as a timeout.
    auto answer = ask(*worker, request::Run{});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is<WorkerError::Crashed>());
    EXPECT_EQ(logged_with("Transcription worker protocol error: ").size(), 1u);

    clear_logs();
    // The first worker is still in scope, but the new environment applies only to the one spawned
    // next.
    shared->launch.environment = {"FAKE_RUN=crash", "FAKE_STDERR_LINES=3"};
    auto crashing = WorkerProcess::spawn(*shared, false, false);
    ASSERT_TRUE(crashing);
    answer = ask(*crashing, request::Run{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(to_string(answer.error()),
              "transcription worker crashed (exit status: 3: fatal: the fake worker crashed)");
    const auto died =
        logged_with(fmt::format("Transcription worker (pid {}) died: exit status: 3. Native output "
                                "before exit:\n",
                                crashing->pid()));
    ASSERT_EQ(died.size(), 1u);
    // Both exchanges' lines, structured records left out.
    EXPECT_NE(died[0].message.find("fake worker got Hello\nnative line 1"), std::string::npos);
    EXPECT_EQ(died[0].message.find("serving"), std::string::npos);
}

TEST_F(WorkerProcessTest, TimeoutWithoutNativeOutputHasNoSuffix) {
    auto shared = fake_shared({"FAKE_RUN=hang", "FAKE_QUIET=1"});
    auto worker = WorkerProcess::spawn(*shared, false, false);
    ASSERT_TRUE(worker);
    // Sent without ask, so that the wait can use its own limit of 200ms.
    worker->send_frame(*encode_request_frame(request::Run{}));
    auto answer = worker->kill_unanswered("transcription", 200ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(to_string(answer.error()), "transcription worker did not respond within 200ms");
    const auto hang = logged_with("did not answer transcription within 200ms; killed it");
    ASSERT_EQ(hang.size(), 1u);
    // FAKE_QUIET leaves no native lines, so the message must end here, without the heading for
    // native output.
    EXPECT_TRUE(hang[0].message.ends_with("killed it"));
    // The worker is killed, not reaped: the shutdown reaps it at once.
    worker->shutdown();
    EXPECT_TRUE(logged_with("did not exit").empty());
}

TEST_F(WorkerProcessTest, ErrorAnswerKeepsTheWorker) {
    // The second entry names a file that lets the fake worker tell its first run from later ones.
    // The test's pid in the name keeps test processes running side by side apart.
    auto shared =
        fake_shared({"FAKE_RUN=error-first",
                     "FAKE_COUNTER_FILE=" + (fs::temp_directory_path() /
                                             ("sonvera-engine-counter-" + std::to_string(::getpid())))
                                                .string()});
    // "FAKE_COUNTER_FILE=" is 18 characters long, so substr(18) leaves the path. A file left by an
    // earlier process with the same pid would spoil the count.
    fs::remove(shared->launch.environment[1].substr(18));
    auto worker = WorkerProcess::spawn(*shared, false, false);
    ASSERT_TRUE(worker);
    EXPECT_EQ(transcript_text(ask(*worker, request::Run{})), "error: invalid argument: run");
    // The same worker answers again: an Error answer becomes a Message and neither kills nor reaps
    // the child.
    EXPECT_EQ(transcript_text(ask(*worker, request::Run{})), "heard 0 samples on gpu");
    fs::remove(shared->launch.environment[1].substr(18));
}

TEST_F(WorkerProcessTest, ShutdownWaitsForASlowExitAndKillsOneThatIgnoresItsInput) {
    auto shared = fake_shared({"FAKE_EXIT=slow"});
    auto slow = WorkerProcess::spawn(*shared, false, false);
    ASSERT_TRUE(slow);
    slow->shutdown();
    // The slow exit still falls within the shutdown grace, so no warning is due.
    EXPECT_TRUE(logged_with("did not exit").empty());

    shared->launch.environment = {"FAKE_EXIT=ignore-eof"};
    auto stubborn = WorkerProcess::spawn(*shared, false, false);
    ASSERT_TRUE(stubborn);
    // Taken before the shutdown, which drops the shared state that pid() reads.
    const pid_t pid = static_cast<pid_t>(stubborn->pid());
    stubborn->shutdown();
    const auto warned =
        logged_with(fmt::format("Transcription worker (pid {}) did not exit within 500ms; killing it", pid));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, spdlog::level::warn);
    // Reaped: the pid no longer names our child.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(WorkerProcessTest, KilledFromAnotherThreadReportsTheSignal) {
    auto shared = fake_shared({"FAKE_RUN=hang"});
    auto worker = WorkerProcess::spawn(*shared, false, false);
    ASSERT_TRUE(worker);
    worker->send_frame(*encode_request_frame(request::Run{}));
    // The thread holds its own reference to the shared state and needs no access to the handle,
    // just as a cancelling caller would.
    std::thread killer([process = worker->process] { WorkerProcess::kill(*process); });
    // Joining first makes sure the signal was sent before the wait begins. The wait then ends when
    // the child's output closes, long before its 5s limit.
    killer.join();
    auto answer = worker->kill_unanswered("transcription", 5s);
    ASSERT_FALSE(answer);
    // Only the beginning is compared, because a last native line may follow the signal.
    EXPECT_TRUE(to_string(answer.error()).starts_with("transcription worker crashed (signal: 9 (SIGKILL)"));
}

// Runs a private copy of the fake worker, so that the test can replace and move the executable
// without touching the built one. The recorded identity belongs to that copy.
class ReplacedExecutable : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        dir_ = fs::temp_directory_path() / ("sonvera-engine-exe-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        exe_ = dir_ / "worker";
        // Overwriting copes with a directory left behind by an earlier process with the same pid.
        fs::copy_file(FAKE_ENGINE_WORKER, exe_, fs::copy_options::overwrite_existing);
        shared_ = fake_shared({});
        shared_->launch.program = exe_.string();
        shared_->identity = *identify_executable(exe_.string());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path exe_;
    std::unique_ptr<EngineShared> shared_;
};

TEST_F(ReplacedExecutable, UnchangedStartsReplacedOrMovedRefuses) {
    ASSERT_TRUE(WorkerProcess::spawn(*shared_, false, false));
    const std::string refused = "failed to start transcription worker: Sonvera was updated or moved while it "
                                "was running; restart Sonvera";
    // Replaced by a new file under the same name.
    fs::copy_file(exe_, dir_ / "new");
    // The rename puts a different file with the same bytes at the old path, so equal contents must
    // not be enough to pass the check.
    fs::rename(dir_ / "new", exe_);
    auto replaced = WorkerProcess::spawn(*shared_, false, false);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(to_string(replaced.error()), refused);
    // Moved away.
    shared_->identity = *identify_executable(exe_.string());
    // The identity has just been taken from the replacement, so this refusal comes from the move
    // and not from the earlier swap.
    fs::rename(exe_, dir_ / "moved");
    auto moved = WorkerProcess::spawn(*shared_, false, false);
    ASSERT_FALSE(moved);
    EXPECT_EQ(to_string(moved.error()), refused);
    // The check comes before start_child, so the two refused spawns start nothing and only the
    // first one counts.
    EXPECT_EQ(workers_started(), 1u);
}

TEST_F(WorkerProcessTest, MissingProgramIsASpawnError) {
    auto shared = fake_shared({});
    shared->launch.program = "/nonexistent/sonvera";
    // Launching fails before there is a worker, so the system's text arrives as a Spawn error and
    // not as a crash.
    auto worker = WorkerProcess::spawn(*shared, false, false);
    ASSERT_FALSE(worker);
    EXPECT_EQ(to_string(worker.error()),
              "failed to start transcription worker: No such file or directory (os error 2)");
}

} // namespace
} // namespace sonvera::engine_supervisor::testing
