// Durations, exit descriptions, error texts, deadlines and the handling of worker log lines.
#include "engine_supervisor/child_process.h"
#include "engine_supervisor/deadlines.h"
#include "engine_supervisor/duration_text.h"
#include "engine_supervisor/engine_supervisor.h"
#include "engine_supervisor/pipe_threads.h"
#include "engine_supervisor/worker_error.h"
#include "engine_supervisor/worker_process.h"
#include "log_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace sonvera::engine_supervisor {
namespace {

using namespace std::chrono;
using testing::logged;

TEST(DurationText, ShortForms) {
    // The unit is the largest one that gives at least 1, and trailing zeros of the fraction are
    // dropped: 2500 µs becomes "2.5ms". Seconds are the largest unit, so 6000 s is not turned into
    // minutes. The last case needs all nine decimals.
    const std::pair<nanoseconds, const char *> cases[] = {
        {2s, "2s"},
        {60s, "60s"},
        {37500ms, "37.5s"},
        {1500ms, "1.5s"},
        {500ms, "500ms"},
        {2500us, "2.5ms"},
        {12us, "12µs"},
        {40ns, "40ns"},
        {0ns, "0ns"},
        {6000s, "6000s"},
        {nanoseconds(1'000'000'001), "1.000000001s"},
    };
    for (const auto & [duration, text] : cases)
        EXPECT_EQ(duration_text(duration), text);
}

TEST(ExitStatusText, NormalExitSignalAndCore) {
    // These are raw wait statuses as Linux lays them out: the exit code sits in the second byte,
    // so code 3 is 768; the low seven bits hold the signal, and 0x80 marks a core dump.
    EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(ErrorTexts, WorkerAndEngineErrors) {
    EXPECT_EQ(to_string(WorkerError{WorkerError::Spawn{"No such file or directory (os error 2)"}}),
              "failed to start transcription worker: No such file or directory (os error 2)");
    EXPECT_EQ(to_string(WorkerError{WorkerError::Message{"bad model"}}), "bad model");
    EXPECT_EQ(to_string(WorkerError{WorkerError::Crashed{"exit status: 3"}}),
              "transcription worker crashed (exit status: 3)");
    EXPECT_EQ(to_string(WorkerError{WorkerError::Timeout{60s}}),
              "transcription worker did not respond within 60s");
    EXPECT_EQ(to_string(WorkerError{WorkerError::Cancelled{}}), "cancelled");
    // The engine words a cancellation differently from the worker error above, so the two texts
    // are not interchangeable.
    EXPECT_EQ(to_string(EngineError{EngineError::Cancelled{}}), "transcription was cancelled");
    EXPECT_EQ(to_string(EngineError::message("x")), "x");
}

TEST(RequestKindNames, OnePerRequest) {
    using namespace worker_protocol;
    EXPECT_EQ(request_kind_name(request::Hello{}), "hello");
    EXPECT_EQ(request_kind_name(request::Load{}), "model load");
    EXPECT_EQ(request_kind_name(request::Run{}), "transcription");
    EXPECT_EQ(request_kind_name(request::StreamBegin{}), "stream begin");
    EXPECT_EQ(request_kind_name(request::Feed{}), "stream feed");
    EXPECT_EQ(request_kind_name(request::Finalize{}), "stream finalize");
    EXPECT_EQ(request_kind_name(request::StreamReset{}), "stream reset");
}

TEST(Deadlines, RunsFeedsAndBacklog) {
    // Deadlines count samples, at 16000 to the second. The run results fit the larger of a floor
    // and a multiple of the audio length: on the GPU 60 s or ten times, so 600 s gives 6000 s; on
    // the CPU 300 s or twenty times, so 600 s gives 12000 s.
    constexpr std::uint64_t second = 16000;
    EXPECT_EQ(run_deadline(GPU_DEADLINES, second), 60s);
    EXPECT_EQ(run_deadline(CPU_DEADLINES, second), 300s);
    EXPECT_EQ(run_deadline(GPU_DEADLINES, 600 * second), 6000s);
    EXPECT_EQ(run_deadline(CPU_DEADLINES, 600 * second), 12000s);
    // Single responses have lower floors, 30 s and 120 s, which half a second of audio doesn't
    // exceed. Backlog counts like fresh audio: 15,000 ms at 16 samples each is 15 s, and with the
    // new second 16 s, or 160 s on the GPU.
    EXPECT_EQ(response_deadline(GPU_DEADLINES, second / 2), 30s);
    EXPECT_EQ(response_deadline(CPU_DEADLINES, second / 2), 120s);
    // A feed of 1 s after a backlog of 15,000 ms.
    EXPECT_EQ(response_deadline(GPU_DEADLINES, second + 16 * 15000), 160s);
    // Twenty times 3 s is 60 s, below the floor of 120 s; twenty times 8 s is 160 s, above it.
    EXPECT_EQ(response_deadline(CPU_DEADLINES, 3 * second), 120s);
    EXPECT_EQ(response_deadline(CPU_DEADLINES, 8 * second), 160s);
}

TEST(KillChild, NeverSignalsAReapedPid) {
    // Our own pid, marked as reaped: a kill would end the test.
    kill_child(ChildRecord{::getpid(), 0});
    SUCCEED();
}

class StderrLines : public ::testing::Test {
protected:
    void SetUp() override {
        testing::capture_logs();
        // The log list is shared by the whole process, so records of earlier tests would spoil the
        // exact counts and indexes below.
        testing::clear_logs();
    }
    NativeOutput captured;
};

TEST_F(StderrLines, LogRecordsAndPlainLines) {
    // Only the first two tabs separate fields; the third belongs to the message and is kept.
    handle_worker_stderr_line("\x01WARN\tmurmex_cpp\tslow\tdisk", captured);
    // An unknown level name falls back to info, yet the target and message are still split off.
    handle_worker_stderr_line("\x01verbose\tworker\tmessage", captured);
    // With a single tab this is no complete record, so the whole line is logged at info with its
    // leading 0x01. The literals are split where the next letter is a hex digit and would join the
    // escape.
    handle_worker_stderr_line("\x01"
                              "DEBUG only one tab",
                              captured);
    handle_worker_stderr_line("\x01"
                              "debug\tw\tdetail",
                              captured);
    // A trailing carriage return is removed, and a byte that isn't valid UTF-8 is replaced by
    // U+FFFD, three bytes in the expected text.
    handle_worker_stderr_line("plain\r", captured);
    handle_worker_stderr_line("bad \xff byte", captured);
    handle_worker_stderr_line("", captured);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].target, "transcribe_worker");
    EXPECT_EQ(lines[0].message, "[murmex_cpp] slow\tdisk");
    EXPECT_EQ(lines[1].level, spdlog::level::info);
    EXPECT_EQ(lines[1].message, "[worker] message");
    EXPECT_EQ(lines[2].level, spdlog::level::info);
    EXPECT_EQ(lines[2].message, "\x01"
                                "DEBUG only one tab");
    EXPECT_EQ(lines[3].level, spdlog::level::debug);
    EXPECT_EQ(lines[4].message, "plain");
    EXPECT_EQ(lines[5].message, "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(lines[6].message, "");
    // Lines that begin with 0x01 stay out of the native output; the empty line is kept.
    EXPECT_EQ(captured.plain_lines(), (std::vector<std::string>{"plain", "bad \xEF\xBF\xBD byte", ""}));
}

TEST_F(StderrLines, KeepsTheLast64) {
    for (int i = 1; i <= 65; ++i)
        handle_worker_stderr_line("line " + std::to_string(i), captured);
    const auto lines = captured.plain_lines();
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 65");
}

TEST_F(StderrLines, ALineLongerThanTheBoundIsCutWithAMarker) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto output = std::make_shared<NativeOutput>();
    auto [closed_sender, closed_receiver] = Channel<StderrClosed>::make();
    ASSERT_TRUE(start_stderr_capture(std::move(closed_sender), output, std::move(read_end)));

    // A line of exactly the bound passes whole and without the marker; only longer ones are cut.
    const std::string exact(max_stderr_line_bytes, 'e');
    const std::string endless(8 * max_stderr_line_bytes, 'x'); // across many reads
    // The text is far longer than one read, and a pipe holds a limited amount, so write() may
    // block until the capture thread drains it or take only part. The loop therefore continues
    // from where each write stopped.
    std::thread writer([&] {
        const std::string text = exact + "\n" + endless + "\nafter\n" + endless;
        std::string_view rest(text);
        while (!rest.empty()) {
            const ssize_t put = ::write(write_end.get(), rest.data(), rest.size());
            if (put <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(put));
        }
        // Closing the only write end gives the reader its end of input. The last line has no
        // newline, so this is also what completes it.
        write_end.reset();
    });
    writer.join();
    // The capture thread reports that it has reached the end; looking at the output earlier could
    // miss lines. The limit keeps a stuck reader from hanging the test here.
    closed_receiver.receive_until(steady_clock::now() + seconds(30));

    // The marker is added after the full bound of bytes. The rest of an overlong line is discarded
    // up to its newline, so "after" comes next as a line of its own.
    const std::string cut = std::string(max_stderr_line_bytes, 'x') + std::string(stderr_line_cut_marker);
    EXPECT_EQ(output->plain_lines(), (std::vector<std::string>{exact, cut, "after", cut}));
}

} // namespace
} // namespace sonvera::engine_supervisor
