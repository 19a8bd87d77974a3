// The converter in its child process, started from the sonvera executable of this build: a checkpoint
// converts as before; a file that crashes the converter, a limit it hits, a converter stuck inside a
// reader that times out or is cancelled, each end as a failure or a cancel of the conversion alone, with
// no model file, no partial file and no temporary folder left.
#include "convert_child/conversion_process.h"
#include "support/crafted_checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sonvera::convert_child;

struct Scratch {
    fs::path root;
    std::string saved_tmpdir;
    bool had_tmpdir = false;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "convert_child_XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(tmp());
        fs::create_directories(root / "models");
        fs::copy(fs::path(SONVERA_CONVERT_FIXTURES) / "sensevoice" / "source", source());
        if (const char * old = std::getenv("TMPDIR")) {
            had_tmpdir = true;
            saved_tmpdir = old;
        }
        // The parent makes the child's private folder here, so the test sees whether it is gone.
        ::setenv("TMPDIR", tmp().c_str(), 1);
    }
    ~Scratch() {
        if (had_tmpdir)
            ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(root);
    }
    fs::path tmp() const { return root / "tmp"; }
    fs::path source() const { return root / "source"; }
    fs::path output() const { return root / "models" / "sensevoice.gguf"; }
    sonvera::model_convert::ConvertRequest request() const {
        return {"sensevoice", source(), "F16", output(), {{"general.license", "test"}}};
    }
    std::vector<std::string> left_behind() const {
        std::vector<std::string> names;
        for (const fs::path & folder : {tmp(), root / "models"})
            for (const auto & entry : fs::directory_iterator(folder))
                names.push_back(entry.path().filename().string());
        return names;
    }
};

ConversionLaunch launch_with(std::optional<ConversionLimits> limits = std::nullopt) {
    ConversionLaunch launch;
    launch.program = SONVERA_EXECUTABLE;
    launch.limits = limits;
    launch.poll = 10ms;
    return launch;
}

ConversionLimits shipped_limits(const Scratch & scratch) {
    return limits_for(source_sizes(scratch.source()), machine_memory());
}

void write_file(const fs::path & path, const std::string & bytes) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ConversionProcess, ConvertsInTheChildWithProgressAndLeavesOnlyTheModelFile) {
    Scratch scratch;
    std::vector<std::pair<std::size_t, std::size_t>> steps;
    auto converted = convert_in_child(
        launch_with(), scratch.request(),
        [&](const sonvera::model_convert::ConvertProgress & p) {
            steps.emplace_back(p.tensors_done, p.tensors_total);
        },
        [] { return false; });
    ASSERT_TRUE(converted) << converted.error().reason;
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().first, 0u);
    EXPECT_EQ(steps.back().first, steps.back().second);
    EXPECT_GT(fs::file_size(scratch.output()), 0u);
    EXPECT_EQ(scratch.left_behind(), std::vector<std::string>{"sensevoice.gguf"});
}

struct FailureCase {
    const char * name;
    std::function<void(const Scratch &)> prepare;
    std::function<void(ConversionLimits &)> tighten;
    std::vector<std::string> reasons; // one of them is in the failure's reason; empty: any reason
};

TEST(ConversionProcess, ACrashOrALimitOfTheChildFailsTheConversionAloneAndLeavesNothing) {
    const std::vector<FailureCase> cases{
        // A pickled dict that holds itself through the memo.
        {"self-referencing pickle",
         [](const Scratch & s) {
             write_file(s.source() / "model.pt", test_support::self_referencing_torch_checkpoint());
         },
         // Room enough that the endless recursion overflows the stack before memory runs out.
         [](ConversionLimits & l) { l.address_space = 4ull << 30; },
         {}},
        {"self-referencing pickle at the shipped limits",
         [](const Scratch & s) {
             write_file(s.source() / "model.pt", test_support::self_referencing_torch_checkpoint());
         },
         [](ConversionLimits &) {},
         {}},
        {"output above the file-size limit",
         [](const Scratch &) {},
         [](ConversionLimits & l) { l.file_size = 4096; },
         {"wrote a file larger than its 4096 bytes limit"}},
        {"address space below what the converter needs",
         [](const Scratch &) {},
         [](ConversionLimits & l) { l.address_space = 64ull << 20; },
         {"more than the 64 MB of memory allowed", "needs more memory than it could have", "crashed",
          "aborted"}},
    };
    for (const FailureCase & c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        c.prepare(scratch);
        ConversionLimits limits = shipped_limits(scratch);
        c.tighten(limits);
        auto converted = convert_in_child(launch_with(limits), scratch.request(), {}, [] { return false; });
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().kind, ConversionFailure::Kind::failed);
        EXPECT_FALSE(converted.error().reason.empty());
        std::cout << c.name << ": " << converted.error().reason << '\n';
        if (!c.reasons.empty()) {
            bool found = false;
            for (const auto & reason : c.reasons)
                found = found || converted.error().reason.find(reason) != std::string::npos;
            EXPECT_TRUE(found) << converted.error().reason;
        }
        EXPECT_EQ(scratch.left_behind(), std::vector<std::string>{});
    }
}

// The child's system call while it is blocked, as /proc shows it; empty once it is gone.
std::string current_syscall(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    in >> number;
    return number;
}

constexpr const char * openat_syscall = "257"; // x86-64

// A checkpoint whose weights are a named pipe that nobody writes: the reader's open never returns.
void block_the_reader(const Scratch & scratch) {
    fs::remove(scratch.source() / "model.pt");
    ASSERT_EQ(::mkfifo((scratch.source() / "model.pt").c_str(), 0600), 0);
}

TEST(ConversionProcess, ACancelEndsAChildStuckInsideAReaderAtOnceAndLeavesNothing) {
    Scratch scratch;
    block_the_reader(scratch);
    std::atomic<int> pid{0};
    std::atomic<bool> cancel{false};
    ConversionLaunch launch = launch_with();
    launch.on_started = [&](int started) { pid = started; };
    std::thread canceller([&] {
        // Cancel only once the child is blocked inside the reader's open of the pipe.
        for (int i = 0; i < 6000 && !cancel; ++i) {
            if (pid != 0 && current_syscall(pid) == openat_syscall) {
                std::this_thread::sleep_for(50ms);
                if (current_syscall(pid) == openat_syscall)
                    cancel = true;
            }
            std::this_thread::sleep_for(10ms);
        }
        cancel = true;
    });
    bool was_stuck = false;
    auto converted = convert_in_child(launch, scratch.request(), {}, [&] {
        if (cancel)
            was_stuck = current_syscall(pid) == openat_syscall;
        return cancel.load();
    });
    canceller.join();
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().kind, ConversionFailure::Kind::cancelled);
    EXPECT_TRUE(was_stuck) << "the child was not inside the reader when cancelled";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid.load()))) << "the child was not reaped";
    // Nobody holds the pipe open for reading any more.
    const int writer = ::open((scratch.source() / "model.pt").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(writer, -1);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0)
        ::close(writer);
    EXPECT_EQ(scratch.left_behind(), std::vector<std::string>{});
}

TEST(ConversionProcess, AChildThatOutstaysItsTimeIsEndedWithTheReason) {
    Scratch scratch;
    block_the_reader(scratch);
    ConversionLimits limits = shipped_limits(scratch);
    limits.wall = 1s;
    auto converted = convert_in_child(launch_with(limits), scratch.request(), {}, [] { return false; });
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().kind, ConversionFailure::Kind::failed);
    EXPECT_EQ(converted.error().reason, "the converter took longer than 1 s");
    EXPECT_EQ(scratch.left_behind(), std::vector<std::string>{});
}

} // namespace
