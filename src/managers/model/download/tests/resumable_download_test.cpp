// The resumable download against the scripted file host (every answer a server can give while
// resuming) and against nginx as a real range server.
#include "download_test_support.h"
#include "managers/model/download/resumable_download.h"
#include "managers/model/download/sha256.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace sonvera::models;
using namespace sonvera::models::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Larger than the 50000 and 100000 byte points where the stall plans below stop sending, so those
// transfers are always cut before the end.
constexpr std::uint64_t file_size = 300'000;

// Goes through the same Sha256 class that file_sha256 uses, so the text has the form that
// verify_download compares byte for byte.
std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

// The mutex is needed because the cancellation test reads the events from a second thread while
// the download is still emitting. The emitter captures `this`, so a Recorder must outlive the
// download that was given its emitter.
struct Recorder {
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    EmitEvent emitter() {
        return [this](std::string_view event, const std::string & payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(event), json::parse(payload));
        };
    }
    // Hands out copies, so a caller can look through them without the lock while further events
    // arrive.
    std::vector<json> progress() const {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto & [name, payload] : events)
            if (name == "model-download-progress")
                out.push_back(payload);
        return out;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto & e : events)
            out.push_back(e.first);
        return out;
    }
};

// Short report and heartbeat intervals give a test several progress events within a fraction of a
// second, while the two 5 s limits stay out of the way of ordinary transfers.
TransferTimings quick() {
    TransferTimings t;
    t.response_deadline = 5s;
    t.stall_limit = 5s; // the stall tests shorten it
    t.heartbeat = 100ms;
    t.report_interval = 10ms;
    return t;
}

// One scripted file "f.bin" with the given plan for successive GETs.
struct Host {
    // Size and seed 7 go both to the hub and to FakeHub::content, so `bytes` is what the host
    // serves and can be compared with the downloaded file.
    explicit Host(json plan = json::array(), std::uint64_t size = file_size)
        : hub(json{{"direct", {{"f.bin", {{"size", size}, {"seed", 7}, {"plan", plan}}}}}}),
          bytes(FakeHub::content(size, 7)) {}
    std::string url() const { return hub.files_url() + "/direct/f.bin"; }
    // Keeps the log's order, so index 0 is the first file request and back() the latest one,
    // across every Attempt made against this host.
    std::vector<json> gets() const {
        std::vector<json> out;
        for (const json & entry : hub.log())
            if (entry["server"] == "files")
                out.push_back(entry);
        return out;
    }
    FakeHub hub;
    std::string bytes;
};

// A new Attempt starts with its own folder and an empty recorder. Calling go() twice on the same
// one finds the partial file left by the first call, and the recorder then holds the events of
// both. `dir` must stay above `partial`, whose initializer uses it.
struct Attempt {
    ScratchDir dir;
    Recorder recorder;
    TransferTimings timings = quick();
    fs::path partial = dir.path() / "f.bin.partial";
    std::expected<DownloadOutcome, std::string> go(const std::string & url, std::optional<std::uint64_t> size,
                                                   std::optional<std::string> digest,
                                                   const CancellationToken & token = {}) {
        return download_with_resume(recorder.emitter(),
                                    ResumableRequest{ProgressTarget{std::nullopt, "m", 0}, url, partial, size,
                                                     std::move(digest), std::nullopt},
                                    token, timings);
    }
};

TEST(ResumableDownload, FreshDownloadReportsInOrderAndVerifies) {
    // 300000 bytes in pieces of 16384 make 19 pieces, at 2 ms each about 38 ms. With a report
    // interval of 10 ms that leaves room for the three or more progress events expected below.
    Host host(json::array({{{"piece", 16384}, {"delay", 0.002}}}));
    Attempt run;
    auto outcome = run.go(host.url(), file_size, sha256_hex(host.bytes));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, DownloadOutcome::completed);
    EXPECT_EQ(read_file(run.partial), host.bytes);
    const auto gets = host.gets();
    ASSERT_EQ(gets.size(), 1u);
    // With no partial file on disk the request must not carry a range.
    EXPECT_TRUE(gets[0]["range"].is_null());

    const auto progress = run.recorder.progress();
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front()["downloaded"], 0);
    // The first report comes before any data has been timed, so it has no rate to show.
    EXPECT_TRUE(progress.front()["bytes_per_sec"].is_null());
    EXPECT_EQ(progress.back()["downloaded"], file_size);
    EXPECT_EQ(progress.back()["total"], file_size);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1]["downloaded"], progress[i]["downloaded"]);
    const auto names = run.recorder.names();
    ASSERT_GE(names.size(), 2u);
    // Verification comes after the transfer, so its two events must be the last ones, behind all
    // progress.
    EXPECT_EQ(names[names.size() - 2], "model-verification-started");
    EXPECT_EQ(names.back(), "model-verification-completed");
}

TEST(ResumableDownload, ResumesWhenTheRangeIsHonouredAndRestartsWhenItIsNot) {
    for (const bool honoured : {true, false}) {
        Host host(honoured ? json::array() : json::array({{{"ignore_range", true}}}));
        Attempt run;
        // These are the true first 1000 bytes, so a proper resume gives a matching digest. If a
        // full answer were appended to them, the file would grow to 301000 bytes and fail
        // verification.
        write_bytes(run.partial, host.bytes.substr(0, 1000));
        auto outcome = run.go(host.url(), std::nullopt, sha256_hex(host.bytes));
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(read_file(run.partial), host.bytes) << honoured; // never the old bytes twice
        // The request is the same in both rounds; only the server's answer decides between
        // appending and starting over.
        EXPECT_EQ(host.gets().at(0)["range"], "bytes=1000-");
        // The first report shows which way was taken: 1000 when the held bytes count, 0 when they
        // were dropped.
        EXPECT_EQ(run.recorder.progress().front()["downloaded"], honoured ? 1000 : 0);
    }
}

TEST(ResumableDownload, AWrongContentRangeRemovesThePartialFile) {
    // `shown` is how the error message prints the start offset that was read from the header, with
    // None when no offset could be read.
    struct Case {
        json content_range;
        std::string shown;
    };
    // The first header is well formed but starts at 0 instead of 1000. The second has "=" where a
    // space belongs, so it yields no offset, and the null one has none to give.
    const std::vector<Case> cases = {
        {"bytes 0-1999/2000", "Some(0)"}, {"bytes=1000-1999/2000", "None"}, {nullptr, "None"}};
    for (const Case & c : cases) {
        Host host(json::array({{{"content_range", c.content_range}}}));
        Attempt run;
        write_bytes(run.partial, host.bytes.substr(0, 1000));
        auto outcome = run.go(host.url(), std::nullopt, std::nullopt);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(),
                  "server returned Content-Range starting at " + c.shown + ", expected 1000");
        // Bytes from an unknown offset cannot be joined to the held ones, and with the partial
        // file gone a later call starts from zero.
        EXPECT_FALSE(fs::exists(run.partial));
    }
}

TEST(ResumableDownload, AnswersWhileResumingAreJudged) {
    // The three blocks share this host and each uses up one plan entry, so their order must match
    // the plan.
    Host host(json::array({{{"range_416", true}}, {{"range_416", true}}, {{"status", 404}}}));
    {
        // 416 with only a digest: the partial file is taken as complete and verified unchanged.
        Attempt run;
        write_bytes(run.partial, host.bytes);
        auto outcome = run.go(host.url(), std::nullopt, sha256_hex(host.bytes));
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(read_file(run.partial), host.bytes);
    }
    {
        // Without a digest nothing can show that the 10 held bytes are the whole file, so the same
        // 416 is now an error and the partial file is removed.
        Attempt run;
        write_bytes(run.partial, host.bytes.substr(0, 10));
        auto outcome = run.go(host.url(), std::nullopt, std::nullopt);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "server object ends before the expected size (HTTP 416)");
        EXPECT_FALSE(fs::exists(run.partial));
    }
    {
        // A 404 says nothing about the bytes already held, so they are kept for a later resume.
        Attempt run;
        write_bytes(run.partial, host.bytes.substr(0, 10));
        auto outcome = run.go(host.url(), std::nullopt, std::nullopt);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "server returned HTTP 404 Not Found");
        EXPECT_TRUE(fs::exists(run.partial));
    }
}

TEST(ResumableDownload, SizesAreChecked) {
    // The host really holds 4000 bytes. The empty object is an ordinary answer, and the third
    // block needs no entry because it sends no request.
    Host host(json::array({json::object(), {{"extra", 5000}}}), 4000);
    {
        // 206 declaring 3000 bytes at offset 1000 of a file expected to hold 5000.
        Attempt run;
        write_bytes(run.partial, host.bytes.substr(0, 1000));
        // 1000 held bytes plus 3000 announced make 4000, not 5000. The mismatch is found before
        // any body is written, so the partial file still has its 1000 bytes.
        auto outcome = run.go(host.url(), 5000, std::nullopt);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "server advertises 4000 bytes, expected 5000");
        EXPECT_EQ(read_file(run.partial).size(), 1000u);
    }
    {
        // A partial file one byte too large is dropped and fetched from 0 without a range.
        Attempt run;
        write_bytes(run.partial, host.bytes + "x");
        auto outcome = run.go(host.url(), 4000, std::nullopt);
        ASSERT_FALSE(outcome); // the next answer of the plan sends more than it announced
        EXPECT_EQ(outcome.error(), "server sent more than the expected 4000 bytes");
        // A file that ran past its expected size is no use for resuming, so it is removed, unlike
        // after the mismatch above.
        EXPECT_FALSE(fs::exists(run.partial));
        EXPECT_TRUE(host.gets().back()["range"].is_null());
    }
    {
        // Exactly full-size: verified with no request at all.
        Attempt run;
        write_bytes(run.partial, host.bytes);
        // The log already has the requests of the earlier blocks, so only a comparison with this
        // count can show that none was added.
        const auto before = host.gets().size();
        auto outcome = run.go(host.url(), 4000, sha256_hex(host.bytes));
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(host.gets().size(), before);
        EXPECT_EQ(run.recorder.names(),
                  (std::vector<std::string>{"model-verification-started", "model-verification-completed"}));
    }
}

TEST(ResumableDownload, AStallFailsAndTheNextCallResumes) {
    // Only the first GET is scripted to stall; the second finds no plan entry and is served
    // normally.
    Host host(json::array({{{"stall_after", 100000}, {"stall_seconds", 5}}}));
    Attempt run;
    // Well under the server's 5 s pause, so the client gives up first, yet long enough for several
    // 100 ms heartbeats during the silence.
    run.timings.stall_limit = 600ms;
    auto stalled = run.go(host.url(), file_size, std::nullopt);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("transfer stalled: no data for ")) << stalled.error();
    const auto kept = fs::file_size(run.partial);
    // All bytes that came in before the stall must be on disk, since the next call takes its
    // offset from the file size.
    EXPECT_EQ(kept, 100000u);
    // Heartbeats kept reporting while nothing arrived.
    EXPECT_GE(run.recorder.progress().size(), 3u);
    auto resumed = run.go(host.url(), file_size, sha256_hex(host.bytes));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(host.gets().back()["range"], "bytes=100000-");
    EXPECT_EQ(read_file(run.partial), host.bytes);
}

TEST(ResumableDownload, AServerThatDripsBytesFailsAsTooSlowAndKeepsWhatArrived) {
    // A byte every 2 s: never silent for the 3 s stall limit, far below the floor.
    Host host(json::array({{{"piece", 1}, {"delay", 2}}}));
    Attempt run;
    run.timings.stall_limit = 3s;
    // One byte every 2 s is 0.5 bytes/s against a floor of 1000 bytes/s measured over 3 s. Each 2
    // s gap stays below the stall limit, so the rate check has to end the transfer.
    run.timings.rate_floor = {1000, 3s};
    auto slow = run.go(host.url(), file_size, std::nullopt);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "transfer too slow: less than 1000 bytes/s over 3s");
    EXPECT_GE(fs::file_size(run.partial), 1u);
}

TEST(ResumableDownload, CancellingWhileTheBodyArrivesKeepsThePartialFile) {
    // The server's 30 s pause and the 20 s stall limit are both far beyond the 3 s allowed below,
    // so only the token can end the call in time.
    Host host(json::array({{{"stall_after", 50000}, {"stall_seconds", 30}}}));
    Attempt run;
    run.timings.stall_limit = 20s;
    CancellationToken token;
    // Waits for a report of exactly 50000 bytes, so the cancel lands while the body is paused and
    // not before the transfer has begun.
    std::thread canceller([&] {
        for (;;) {
            const auto progress = run.recorder.progress();
            if (!progress.empty() && progress.back()["downloaded"] == 50000)
                break;
            std::this_thread::sleep_for(5ms);
        }
        token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run.go(host.url(), file_size, std::nullopt, token);
    // Joined before the assertions because a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_TRUE(outcome) << outcome.error();
    // Cancelling is an outcome and not an error, which lets callers tell it from a failed
    // download.
    EXPECT_EQ(*outcome, DownloadOutcome::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s); // neither the stall nor the body waited out
    EXPECT_EQ(fs::file_size(run.partial), 50000u);
}

TEST(ResumableDownload, AFullDiskFailsClearlyAndLeavesTheCompleteFileAlone) {
    Host host;
    Attempt run;
    const fs::path complete = run.dir.path() / "f.bin";
    write_bytes(complete, "the earlier complete file");
    // On Linux each write to /dev/full fails with ENOSPC, so a link under the partial name acts as
    // a full disk without filling one.
    fs::create_symlink("/dev/full", run.partial);
    auto outcome = run.go(host.url(), file_size, std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("No space left on device"), std::string::npos) << outcome.error();
    EXPECT_EQ(read_file(complete), "the earlier complete file");
}

TEST(ResumableDownloadOnNginx, FetchesResumesAndRefusesAPastTheEndResume) {
    ScratchDir site;
    std::string bytes = FakeHub::content(1'000'000, 3);
    write_bytes(site.path() / "model.bin", bytes);
    // Declared after `site`, so the server is destroyed before the folder it serves from.
    Nginx nginx(site.path());
    const std::string url = nginx.url() + "/model.bin";
    {
        Attempt run;
        ASSERT_TRUE(run.go(url, bytes.size(), sha256_hex(bytes)));
        EXPECT_EQ(read_file(run.partial), bytes);
    }
    {
        Attempt run;
        // An odd offset, so the resume cannot depend on block-aligned ranges.
        write_bytes(run.partial, bytes.substr(0, 123'457));
        auto outcome = run.go(url, bytes.size(), sha256_hex(bytes));
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(read_file(run.partial), bytes);
        EXPECT_EQ(run.recorder.progress().front()["downloaded"], 123'457);
    }
    {
        // The file on the server is shorter than what we hold: nginx answers 416.
        Attempt run;
        // 1000004 bytes are held, so the range would start beyond the 1000000 on the server. No
        // expected size is passed, which leaves it to the server's answer to reveal this.
        write_bytes(run.partial, bytes + "more");
        auto outcome = run.go(url, std::nullopt, std::nullopt);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "server object ends before the expected size (HTTP 416)");
    }
    {
        Attempt run;
        auto outcome = run.go(nginx.url() + "/missing.bin", std::nullopt, std::nullopt);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "server returned HTTP 404 Not Found");
    }
}

} // namespace
