/*
 * Checks the Chinese script conversion against the `opencc` command-line program, and covers what
 * happens when a converter cannot be loaded or an exception has to be turned into text. The
 * comparison writes a sample to a temporary directory, runs the program with the configuration
 * name the module itself chose, and expects equal output. The failure test attaches a ring buffer
 * to the module's logger, so it shares that registered logger with the rest of the process.
 */
#include "chinese_script/chinese_script.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char ** environ;

namespace sonvera {
namespace {

namespace fs = std::filesystem;

// The opencc tool's output for `text`, or nullopt when the tool cannot be run.
std::optional<std::string> opencc_tool(const std::string & config, const std::string & text) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/opencc-reference-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return std::nullopt;
    const fs::path dir = pattern;
    const fs::path in = dir / "in.txt", out = dir / "out.txt";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(in, std::ios::binary) << text;
    std::vector<std::string> argv{"opencc", "-c", config, "-i", in.string(), "-o", out.string()};
    // These pointers reach into the strings of `argv`, which must therefore stay unchanged until
    // the spawn; the closing null ends the vector.
    std::vector<char *> args;
    for (auto & a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    std::optional<std::string> result;
    if (posix_spawnp(&pid, "opencc", nullptr, nullptr, args.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A tool that starts but ends by a signal or with a non-zero status leaves `result` empty,
        // just as a missing tool does.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            std::ifstream read(out, std::ios::binary);
            std::stringstream buffer;
            buffer << read.rdbuf();
            result = buffer.str();
        }
    }
    fs::remove_all(dir);
    return result;
}

TEST(ChineseScriptReference, MatchesTheOpenccTool) {
    struct Case {
        ChineseScript target;
        bool cantonese;
        const char * text;
    };
    const Case cases[] = {
        {ChineseScript::traditional_tw, false, "我们说汉语，软件和鼠标，着急"},
        {ChineseScript::traditional_tw, true, "我们说汉语，软件和鼠标，着急"},
        {ChineseScript::traditional_hk, false, "我们说汉语，软件和鼠标，着急"},
        {ChineseScript::traditional_hk, true, "我们说汉语，软件和鼠标，着急"},
        {ChineseScript::simplified, false, "我們說漢語，軟體和滑鼠，衞生"},
        {ChineseScript::simplified, true, "我們説漢語，軟件和鼠標，衞生"},
        {ChineseScript::simplified, false, "plain English 123"},
    };
    for (const auto & c : cases) {
        const std::string config(chinese_conversion_config(c.target, c.cantonese));
        const auto reference = opencc_tool(config, c.text);
        if (!reference)
            GTEST_SKIP() << "the opencc command-line tool (Debian package opencc) is not installed";
        EXPECT_EQ(convert_chinese_script(c.text, c.cantonese, c.target), *reference)
            << config << ": " << c.text;
    }
    // The Taiwan phrase table is what tells the simplified conversion apart from a character table.
    EXPECT_EQ(convert_chinese_script("軟體", false, ChineseScript::simplified), "软件");
}

TEST(ChineseScriptReference, AFailedConverterIsReportedOnceAndLeavesTextAlone) {
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // The module takes the registered logger of its target when there is one.
    auto logger = spdlog::get("tarvo_app_lib::chinese_script");
    if (!logger) {
        logger = std::make_shared<spdlog::logger>("tarvo_app_lib::chinese_script");
        spdlog::register_logger(logger);
    }
    // Attached before the threads start, because a logger's sink list is not guarded against
    // concurrent changes.
    logger->sinks().push_back(ring);

    // Four threads ask for the same broken configuration; each gets its input back, and the ring
    // of 16 has room to show a second report if one were made.
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i)
        users.emplace_back([] { EXPECT_EQ(convert_with_config("漢語", "no-such-config.json"), "漢語"); });
    for (auto & t : users)
        t.join();
    EXPECT_EQ(convert_with_config("", "no-such-config.json"), "");
    const auto lines = ring->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Failed to initialize OpenCC converter: "), std::string::npos);
    EXPECT_NE(lines[0].find(". Keeping the original script."), std::string::npos);
    // Other configurations still work.
    EXPECT_EQ(convert_chinese_script("汉语", false, ChineseScript::traditional_tw), "漢語");
    logger->sinks().pop_back();
}

TEST(ChineseScriptReference, PanicMessage) {
    EXPECT_EQ(panic_message(std::make_exception_ptr(std::string("owned text"))), "owned text");
    // The literal is stored as a `const char *`, so this covers a different exception type from
    // the string above.
    EXPECT_EQ(panic_message(std::make_exception_ptr("borrowed text")), "borrowed text");
    EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "unknown panic");
    EXPECT_EQ(panic_message(std::make_exception_ptr(std::runtime_error("x"))), "unknown panic");
    EXPECT_EQ(panic_message(nullptr), "unknown panic");
}

} // namespace
} // namespace sonvera
