// The pieces every transfer is made of: the digest, the progress mapping and its JSON, the rate
// estimator, the Content-Range reader, cancellation tokens and the verification step.
#include "download_test_support.h"
#include "managers/model/download/progress.h"
#include "managers/model/download/resumable_download.h"
#include "managers/model/download/sha256.h"
#include "managers/model/download/verification.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace sonvera::models;
using namespace sonvera::models::testing;
using namespace std::chrono_literals;

// Keeps events in call order, so a test can check both their sequence and their number. The
// emitter holds a pointer to this object, so an Events has to stay in place and outlive every sink
// built from it.
struct Events {
    std::vector<std::pair<std::string, std::string>> seen;
    EmitEvent emitter() {
        return [this](std::string_view event, const std::string & payload) {
            seen.emplace_back(event, payload);
        };
    }
};

TEST(Sha256, MatchesTheStandardVectorsWholeAndInPieces) {
    struct Case {
        std::string input;
        std::string digest;
    };
    // The 56-byte message is the awkward size for padding: 56 bytes, the marker byte and the
    // 8-byte length make 65, one more than a 64-byte block, so the digest needs a second block.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case & c : cases) {
        Sha256 whole;
        whole.update(c.input);
        EXPECT_EQ(whole.finish_hex(), c.digest) << c.input.size();
        Sha256 pieces;
        // 37 does not divide 64, so pieces straddle block boundaries and exercise the buffering.
        // The million-byte input ends with a piece of a single byte (27027 * 37 = 999999), and the
        // empty input never enters the loop, so finishing without any update is covered too.
        for (std::size_t at = 0; at < c.input.size(); at += 37)
            pieces.update(std::string_view(c.input).substr(at, 37));
        EXPECT_EQ(pieces.finish_hex(), c.digest) << c.input.size();
    }
}

TEST(Progress, MapsOntoTheTarget) {
    struct Case {
        ProgressTarget target;
        std::uint64_t downloaded, total;
        std::uint64_t want_downloaded, want_total;
        double want_percentage;
    };
    // Each row is the target (total, id, offset), the raw counts, then the expected result. In the
    // fourth, 200 + 300 = 500 of the fixed 1000 gives 50%; in the last, the offset is added to
    // both sides, 150 of 200, which gives 75%. In the third, the total is raised to the 150 bytes
    // received.
    const std::vector<Case> cases = {
        {{std::nullopt, "m", 0}, 0, 0, 0, 0, 0.0},           // nothing known yet
        {{std::nullopt, "m", 0}, 1, 0, 1, 1, 100.0},         // no total: the count is the total
        {{std::nullopt, "m", 0}, 150, 100, 150, 150, 100.0}, // more than announced never passes 100
        {{1000, "m", 200}, 300, 800, 500, 1000, 50.0},       // the detector before the model
        {{std::nullopt, "m", 100}, 50, 100, 150, 200, 75.0}, // offset without a target total
    };
    for (const Case & c : cases) {
        const DownloadProgress p = map_to_target(c.target, c.downloaded, c.total, std::nullopt);
        EXPECT_EQ(p.model_id, "m");
        EXPECT_EQ(p.downloaded, c.want_downloaded);
        EXPECT_EQ(p.total, c.want_total);
        EXPECT_DOUBLE_EQ(p.percentage, c.want_percentage);
    }
}

TEST(Progress, JsonFormKeepsTheFieldOrderAndSendsAnUnmeasuredRateAsNull) {
    EXPECT_EQ(to_json(DownloadProgress{"a/b", 5, 10, 50.0, std::nullopt}),
              R"({"model_id":"a/b","downloaded":5,"total":10,"percentage":50.0,"bytes_per_sec":null})");
    EXPECT_EQ(
        to_json(DownloadProgress{"x", 1, 3, 100.0 / 3, 1536.5}),
        R"({"model_id":"x","downloaded":1,"total":3,"percentage":33.333333333333336,"bytes_per_sec":1536.5})");
    // JSON has no way to write infinity, so a rate that is not finite is sent as null, just like
    // one not yet measured.
    EXPECT_EQ(to_json(DownloadProgress{"x", 0, 0, 0, std::numeric_limits<double>::infinity()}),
              R"({"model_id":"x","downloaded":0,"total":0,"percentage":0.0,"bytes_per_sec":null})");
    EXPECT_EQ(failure_payload("Model not found: a\"b", "a\"b"),
              R"({"error":"Model not found: a\"b","model_id":"a\"b"})");
    EXPECT_EQ(id_payload("language-detector"), R"("language-detector")");
}

TEST(SpeedEstimator, WaitsASecondThenMeasuresOverAboutFiveSeconds) {
    // Sample times are passed in, so the test steps through eleven seconds without sleeping.
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    SpeedEstimator e(100);
    EXPECT_EQ(e.sample(100, t0), std::nullopt); // not above the start count: nothing recorded
    EXPECT_EQ(e.sample(200, t0 + 100ms), std::nullopt);
    EXPECT_EQ(e.sample(300, t0 + 900ms), std::nullopt);
    // The base is the first recorded sample, 200 bytes at 100 ms, not the start count: (1200 -
    // 200) bytes over (1100 - 100) ms.
    EXPECT_DOUBLE_EQ(*e.sample(1200, t0 + 1100ms), 1000.0); // 1000 bytes in one second
    // A steady 1000 bytes/s, then a last sample with 5000 bytes extra. Measured from the sample at
    // second 6 that is (16200 - 6200) / 5 = 2000 bytes/s; over the whole history it would be only
    // about 1455, so the check fails if old samples stay.
    for (int s = 2; s <= 10; ++s)
        e.sample(200 + 1000u * static_cast<unsigned>(s), t0 + 100ms + std::chrono::seconds(s));
    // Old samples are dropped: the rate covers the recent window only.
    EXPECT_NEAR(*e.sample(200 + 1000u * 11 + 5000, t0 + 100ms + 11s), 1000.0 + 5000.0 / 5, 1e-9);
}

TEST(ContentRange, StartIsReadStrictly) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> start;
    };
    // Only the start has to be readable, so "bytes 12" passes without an end or a total. The unit
    // must be lowercase and followed by a space, not the "=" of a Range request, and a number
    // beyond 64 bits gives none instead of wrapping.
    const std::vector<Case> cases = {
        {"bytes 1000-1999/2000", 1000},
        {"  bytes   +7-9/10 ", 7},
        {"bytes 0-1999/2000", 0},
        {"bytes=1000-1999/2000", std::nullopt},
        {"Bytes 1-2/3", std::nullopt},
        {"bytes x-1/2", std::nullopt},
        {"bytes 99999999999999999999-1/2", std::nullopt},
        {"bytes 12", 12},
        {"bytes -1/2", std::nullopt},
    };
    for (const Case & c : cases)
        EXPECT_EQ(parse_content_range_start(c.value), c.start) << c.value;
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();
    // A copy shares its state with the original, so cancelling it below must reach the parent and
    // the child made from that parent.
    CancellationToken copy = parent;
    // Cancelled from the bottom first: the child must stay live, which shows that cancellation
    // does not climb.
    grandchild.cancel();
    EXPECT_FALSE(child.is_cancelled());
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        copy.cancel();
    });
    // The ten seconds are only an upper bound; the wait returns true as soon as the other thread
    // cancels.
    EXPECT_TRUE(child.wait_until(std::chrono::steady_clock::now() + 10s));
    canceller.join();
    EXPECT_TRUE(parent.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled()); // made cancelled when the parent already is
    CancellationToken idle;
    EXPECT_FALSE(idle.wait_until(std::chrono::steady_clock::now() + 10ms));
}

TEST(Verification, ChecksTheDigestAndRemovesAFileThatFails) {
    ScratchDir dir;
    const ProgressTarget target{std::nullopt, "m", 0};
    const auto path = dir.path() / "file.partial";
    {
        Events events;
        DownloadEventSink sink(events.emitter(), target);
        // No digest: both events, success, the (missing) file is never opened.
        EXPECT_TRUE(run_verification(path, std::nullopt, "m", sink));
        ASSERT_EQ(events.seen.size(), 2u);
        EXPECT_EQ(events.seen[0],
                  (std::pair<std::string, std::string>{"model-verification-started", "\"m\""}));
        EXPECT_EQ(events.seen[1],
                  (std::pair<std::string, std::string>{"model-verification-completed", "\"m\""}));
    }
    // An empty file is still hashed and must match the digest of no bytes.
    write_bytes(path, "");
    EXPECT_TRUE(
        verify_download(path, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "m"));
    write_bytes(path, "abc");
    // This is the right digest of "abc" in uppercase. The comparison is exact against lowercase
    // hex, so it counts as a mismatch, and the file is deleted like any corrupt one.
    auto upper =
        verify_download(path, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "m");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error(), "Download verification failed for model m: file is corrupt. Please retry.");
    EXPECT_FALSE(std::filesystem::exists(path));
    Events events;
    DownloadEventSink sink(events.emitter(), target);
    // The failed check above has already removed the file, so this run ends at opening it and the
    // made-up digest is never compared.
    auto vanished = run_verification(path, std::string(64, 'a'), "m", sink);
    ASSERT_FALSE(vanished);
    EXPECT_EQ(vanished.error(),
              "Failed to verify download for model m: No such file or directory (os error 2). Please retry.");
    ASSERT_EQ(events.seen.size(), 1u); // started, never completed
}

} // namespace
