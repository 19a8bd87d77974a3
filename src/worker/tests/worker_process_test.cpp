// The real executable in its worker role, on the real speech library.
#include "worker/tests/worker_child.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace sonvera::worker::testing {
namespace {

using namespace worker_protocol;

// The whole line must match, level and target included, not just a part of it.
bool has_line(const std::vector<std::string> & lines, std::string_view wanted) {
    for (const auto & line : lines) {
        if (line == wanted)
            return true;
    }
    return false;
}

// The device list is sent on request only: without the flag the field is absent, which is
// different from an empty list.
TEST(WorkerProcess, HelloListsDevicesWithTheirKeys) {
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker"});
    ASSERT_TRUE(worker.started());
    auto without = worker.ask(request::Hello{false});
    ASSERT_TRUE(without);
    ASSERT_TRUE(std::holds_alternative<response::Hello>(*without));
    EXPECT_FALSE(std::get<response::Hello>(*without).devices);

    auto with = worker.ask(request::Hello{true});
    ASSERT_TRUE(with && std::holds_alternative<response::Hello>(*with));
    // An absent list becomes an empty one here, so the next check covers both and front() has an
    // element to return.
    const auto devices = std::get<response::Hello>(*with).devices.value_or(std::vector<DeviceInfo>{});
    ASSERT_FALSE(devices.empty());
    const DeviceInfo & cpu = devices.front();
    EXPECT_EQ(cpu.device_type, DeviceKind::Cpu);
    EXPECT_EQ(cpu.index, 0u);
    // The key is a JSON array written as text. It uses the device id when there is one and
    // otherwise the name: kind K and name N give ["K","name","N"].
    const std::string expected_key = cpu.device_id
                                         ? "[\"" + cpu.kind + "\",\"id\",\"" + *cpu.device_id + "\"]"
                                         : "[\"" + cpu.kind + "\",\"name\",\"" + cpu.name + "\"]";
    EXPECT_EQ(cpu.key, expected_key);

    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
}

// One worker takes all the requests in turn, so each answer also shows that the refusals before it
// did not end the process.
TEST(WorkerProcess, IdleWorkerRefusesWhatNeedsAModelOrAStream) {
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker"});
    struct Case {
        Request request;
        std::string error;
    };
    // The order counts: the last run comes after two failed loads and shows that they left no
    // model behind. The load with index 7 names a file too, yet the answer is about the device, so
    // the device is settled before the file is looked at. It needs a machine with fewer than eight
    // devices.
    const Case cases[] = {
        {request::Run{}, "no model loaded"},
        {request::StreamBegin{}, "no model loaded"},
        {request::Feed{}, "no active stream"},
        {request::Finalize{true}, "no active stream"},
        {request::StreamReset{}, "no active stream"},
        {request::Load{"/nonexistent/model.gguf", BackendKind::Cpu, {}},
         "Failed to load model: model file not found: load /nonexistent/model.gguf: file not found (status "
         "3)"},
        {request::Load{"/m.gguf", BackendKind::Auto, {DeviceSelector::Index{7}}},
         "No compute device with index 7 (see --list-devices)"},
        {request::Run{}, "no model loaded"},
    };
    for (const Case & c : cases)
        EXPECT_EQ(worker.ask_error(c.request), c.error);
}

TEST(WorkerProcess, StandardOutputCarriesFramesOnly) {
    // Debug logging makes the library talk; all of it must land on standard error.
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker", "--cpu-only"},
                       {"TARVO_TRANSCRIBE_WORKER_LOG=DEBUG"});
    // The failing load gives the library something to log before the next frame. A single stray
    // byte on standard output would break the reading of the Hello answer that follows.
    EXPECT_EQ(worker.ask_error(request::Load{"/nonexistent.gguf", BackendKind::Auto, {}}).rfind("Failed", 0),
              0u);
    auto hello = worker.ask(request::Hello{true});
    ASSERT_TRUE(hello && std::holds_alternative<response::Hello>(*hello));
    const auto devices = std::get<response::Hello>(*hello).devices.value_or(std::vector<DeviceInfo>{});
    for (const DeviceInfo & d : devices)
        EXPECT_EQ(d.device_type, DeviceKind::Cpu) << d.name;
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
    // Read after wait_exit, which has joined the collecting thread; before that the line might
    // still be on its way.
    EXPECT_TRUE(has_line(worker.log_lines(),
                         "DEBUG\ttarvo_app_lib::engine_supervisor::worker\tmurmex allowed backends: 0x1"))
        << worker.stderr_text();
}

TEST(WorkerProcess, GgmlsOwnLinesTravelAsLogRecords) {
    // mkstemp writes the real name over the six X, so the path must be an array that can be
    // changed.
    char path[] = "/tmp/sonvera-worker-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // The first four bytes stand where a model file has its "GGUF" mark, and they come back in the
    // expected message.
    const std::string junk = "XXXX not a model file at all";
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::close(fd);
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker", "--cpu-only"});
    EXPECT_EQ(worker.ask_error(request::Load{path, BackendKind::Cpu, {}}).rfind("Failed to load model", 0),
              0u);
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
    ::unlink(path);
    EXPECT_TRUE(has_line(worker.log_lines(), "ERROR\tmurmex_cpp\tgguf_init_from_reader: invalid magic "
                                             "characters: 'XXXX', expected 'GGUF'"))
        << worker.stderr_text();
    // The search goes on one character after the first hit, so a second copy of the message
    // anywhere is found, be it as a log record or as plain text.
    const std::string text = worker.stderr_text();
    const auto first = text.find("invalid magic");
    EXPECT_EQ(text.find("invalid magic", first + 1), std::string::npos) << "the line twice: " << text;
}

// No level is passed to this worker, unlike in the test with debug logging.
TEST(WorkerProcess, InfoLevelHidesDebugLines) {
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker"});
    EXPECT_EQ(worker.ask_error(request::Run{}), "no model loaded");
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
    for (const auto & line : worker.log_lines())
        EXPECT_NE(line.rfind("DEBUG", 0), 0u) << line;
}

TEST(WorkerProcess, MalformedFrameEndsTheWorkerWithStatusOne) {
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker"});
    // The frame is 4 bytes of length with the low byte first (7), the 7 bytes of "Hello" with its
    // quotes, and 4 zero bytes, 15 in all. The count is given because the text holds zero bytes,
    // at the first of which a plain literal would end. The lengths are right, so it is the content
    // that is refused.
    worker.send_bytes(std::string("\x07\x00\x00\x00\"Hello\"\x00\x00\x00\x00", 15));
    EXPECT_FALSE(worker.receive());
    // The input is still open here, so the worker leaves because of the frame and not because its
    // input ended.
    EXPECT_EQ(worker.wait_exit(), 1);
    const auto lines = worker.log_lines();
    ASSERT_EQ(lines.size(), 1u) << worker.stderr_text();
    EXPECT_EQ(lines[0].rfind(
                  "ERROR\ttarvo_app_lib::engine_supervisor::worker\tProtocol read failed: invalid type", 0),
              0u)
        << lines[0];
}

// Two bytes are only half of the length field. An end of input between frames is a normal exit
// with 0; inside a frame it is an error.
TEST(WorkerProcess, EndOfInputInsideAFrameIsAReadFailure) {
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker"});
    worker.send_bytes(std::string("\x10\x00", 2));
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 1);
    EXPECT_NE(worker.stderr_text().find("Protocol read failed: unexpected end of input"), std::string::npos);
}

TEST(WorkerProcess, UserSignalsDoNotEndTheWorker) {
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker"});
    // Waiting for an answer first makes sure that the worker is up before the signals arrive.
    // Their default action would end a process.
    ASSERT_TRUE(worker.ask(request::Hello{false}));
    ::kill(worker.pid(), SIGUSR1);
    ::kill(worker.pid(), SIGUSR2);
    // An answer after the signals shows that the worker is alive and still reads its input in
    // step.
    EXPECT_EQ(worker.ask_error(request::Feed{}), "no active stream");
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
}

TEST(WorkerProcess, OnlyTheFirstArgumentSelectsTheWorker) {
    // Anywhere else the switch is an unknown option: the command line is refused with status 2.
    WorkerChild app(SONVERA_EXECUTABLE, {"--cpu-only", "--transcribe-worker"});
    // Waiting first is fine: what the process wrote stays in the pipe after its exit, so receive()
    // would still see a frame if there were one.
    EXPECT_EQ(app.wait_exit(), 2);
    EXPECT_FALSE(app.receive());
}

} // namespace
} // namespace sonvera::worker::testing
