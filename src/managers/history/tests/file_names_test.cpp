/*
 * Checks which strings count as a bare file name and how a recording name is claimed in a folder.
 * The claim tests run in the fixture's temporary recordings folder and create it themselves,
 * because they build no manager that would do it. A name counts as taken once a claim has returned
 * it, so later claims must get a different one, also when they come from other threads.
 */
#include "history_test_support.h"
#include "managers/history/file_names.h"

#include <set>
#include <thread>

namespace sonvera::history::testing {
namespace {

TEST(BareFileName, AcceptsOnlyNamesThatStayInTheirFolder) {
    struct Case {
        std::string name;
        bool bare;
    };
    // The NUL case gives its length, 3, because a plain literal would stop at the NUL and test
    // just "a". "..wav" shows that leading dots alone are no reason to refuse a name.
    const Case cases[] = {
        {"tarvo-1700000000.wav", true},
        {"tarvo-file-1700000000000.wav", true},
        {"..wav", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../a.wav", false},
        {"/etc/passwd", false},
        {"sub/a.wav", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto & c : cases)
        EXPECT_EQ(is_bare_file_name(c.name), c.bare) << c.name;
}

using RecordingNamesTest = HistoryTest;

TEST_F(RecordingNamesTest, NamesWithinOneSecondGetANumericSuffix) {
    std::filesystem::create_directories(recordings());
    std::ofstream(recordings() / "tarvo-5.wav") << "earlier";
    EXPECT_EQ(claim_recording_name(recordings(), dictation_recording_stem(5)).value(), "tarvo-5-1.wav");
    // Nothing was written to tarvo-5-1.wav by the test, yet the next claim skips it: claiming
    // alone has to reserve the name.
    EXPECT_EQ(claim_recording_name(recordings(), dictation_recording_stem(5)).value(), "tarvo-5-2.wav");
    EXPECT_EQ(claim_recording_name(recordings(), file_recording_stem(5000)).value(), "tarvo-file-5000.wav");
    // The earlier recording is never truncated.
    EXPECT_EQ(std::filesystem::file_size(recordings() / "tarvo-5.wav"), 7u);
}

TEST_F(RecordingNamesTest, ConcurrentClaimsNeverShareAName) {
    std::filesystem::create_directories(recordings());
    constexpr int threads = 8, per_thread = 10;
    // Sized before the threads start, so each worker appends to its own inner vector and no lock
    // is needed.
    std::vector<std::vector<std::string>> claimed(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                claimed[t].push_back(claim_recording_name(recordings(), "tarvo-9").value());
        });
    }
    for (auto & w : workers)
        w.join();
    std::set<std::string> unique;
    for (const auto & names : claimed)
        unique.insert(names.begin(), names.end());
    // 8 threads with 10 claims each give 80 names; a shared one would collapse in the set and
    // lower the count.
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST_F(RecordingNamesTest, AMissingFolderIsReported) {
    auto claimed = claim_recording_name(recordings() / "absent", "tarvo-1");
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().find("No such file or directory"), std::string::npos) << claimed.error();
}

} // namespace
} // namespace sonvera::history::testing
