// The hub download with its attempts, stall watchdog, pauses and mirror fallback, against the scripted
// hub.
#include "downloads_fixture.h"
#include "managers/model/hub_download.h"
#include "support/gguf_writer.h"

#include <thread>

namespace sonvera::models {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Other numbers in these tests follow from this one: the last byte of a range is 199999, and a
// limit of size + 1000 appears in an error text as 201000.
constexpr std::uint64_t size = 200'000;

// Needs a world that is already running, since the mirror's address comes from its configuration.
// Without a digest argument the mirror entry gets the digest of the bytes that file() describes,
// so an honest mirror passes verification.
HubFileRequest request_for(const DownloadWorld & world, bool with_mirror, std::string sha = {}) {
    HubFileRequest r;
    r.target = ProgressTarget{std::nullopt, "org/model/m.bin", 0};
    r.label = "org/model/m.bin";
    r.repository = "org/model";
    r.revision = "main";
    r.filename = "m.bin";
    if (with_mirror)
        r.mirrors = model_mirrors(world.manager->download_config().mirror_base_url, "org/model", "main",
                                  "m.bin", sha.empty() ? sha256_of(FakeHub::content(size, 5)) : sha, size);
    return r;
}

// Describes a file whose bytes are FakeHub::content(size, 5). Size and seed are set last and so
// replace the same keys in more; the other keys script how the hub misbehaves.
json file(json more = json::object()) {
    more["size"] = size;
    more["seed"] = 5;
    return more;
}

// Separates the pauses by length alone: 14, 28 and 56 ms stay, 150 ms goes. With a pause unit of
// 13 ms the third pause would be 104 ms and would be dropped as if it were a tick.
std::vector<std::chrono::milliseconds> pauses(const RecordingClock & clock) {
    // The watchdog ticks every 150 ms; pauses are 2, 4 and 8 times 7 ms.
    std::vector<std::chrono::milliseconds> out;
    for (auto wait : clock.waits())
        if (wait < 100ms)
            out.push_back(wait);
    return out;
}

TEST(HubDownload, AHubThatAlwaysFailsGetsFourAttemptsThenTheMirror) {
    DownloadWorld world(hub_scenario({{"org/model/m.bin", file({{"hub_status", 500}})}}));
    write_file(world.box.hf_home / "token", "hf_secret_value\n");
    auto outcome = download_file(*world.manager, request_for(world, true), CancellationToken{});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, DownloadOutcome::completed);
    EXPECT_EQ(world.requests("hub", "HEAD").size(), 4u);
    // Only the first attempt uses four streams. Any failure, not just a stall, brings the later
    // ones down to one.
    for (int attempt = 1; attempt <= 4; ++attempt)
        EXPECT_EQ(
            world.logs.count(fmt::format("HF download attempt {}/4 for org/model/m.bin using {} concurrent "
                                         "stream(s)",
                                         attempt, attempt == 1 ? 4 : 1)),
            1)
            << attempt;
    // Four attempts have three pauses between them; after the last failure the mirror is tried
    // without another wait.
    const auto paused = pauses(world.clock);
    ASSERT_EQ(paused.size(), 3u);
    EXPECT_NEAR(paused[0].count(), 14, 2);
    EXPECT_NEAR(paused[1].count(), 28, 2);
    EXPECT_NEAR(paused[2].count(), 56, 2);
    EXPECT_EQ(world.logs.count("HF download failed for org/model/m.bin after 4 attempt(s): HTTP status 500"),
              1);
    // A mirror's file goes straight into the models folder, while a file from the hub stays in the
    // hub cache.
    EXPECT_EQ(read_file(world.box.models / "m.bin"), FakeHub::content(size, 5));
    EXPECT_FALSE(fs::exists(world.box.models / "m.bin.partial"));
    EXPECT_EQ(world.logs.count("Mirror download of org/model/m.bin completed and verified"), 1);
    // The token went to the hub alone, and into no log line.
    for (const json & entry : world.hub.log())
        EXPECT_EQ(entry["authorization"].is_null(), entry["server"] != "hub") << entry.dump();
    EXPECT_EQ(world.logs.count("hf_secret_value"), 0);
}

TEST(HubDownload, WithoutMirrorsTheLastAttemptsErrorIsReported) {
    DownloadWorld world(hub_scenario({{"org/model/m.bin", file({{"hub_status", 503}})}}));
    auto outcome = download_file(*world.manager, request_for(world, false), CancellationToken{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Hugging Face download failed after 4 attempt(s): HTTP status 503 Service "
                               "Unavailable for " +
                                   world.hub.hub_url() + "/org/model/resolve/main/m.bin");
}

TEST(HubDownload, AStallOnTheFirstAttemptIsRetriedWithOneStream) {
    // The plan holds a single entry, so only the first request for the bytes stalls and the next
    // one is served normally.
    DownloadWorld world(
        hub_scenario({{"org/model/m.bin",
                       file({{"plan", json::array({{{"stall_after", 50000}, {"stall_seconds", 10}}})}})}}));
    auto outcome = download_file(*world.manager, request_for(world, false), CancellationToken{});
    ASSERT_TRUE(outcome) << outcome.error();
    // The message gives the pause as two units in seconds. The unit here is 7 ms, so the real wait
    // is about 14 ms.
    EXPECT_EQ(
        world.logs.count("HF download attempt 1/4 stalled for org/model/m.bin using 4 concurrent stream(s); "
                         "retrying with 1 stream(s) in 2s"),
        1);
    // The second attempt resumed the bytes the first one kept.
    const auto gets = world.requests("files", "GET");
    // One request per attempt: at this size even the attempt with four streams sends a single GET.
    // Ranges include both ends, so the second asks for the remaining 150000 bytes.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1]["range"], "bytes=50000-199999");
    // The request names the revision main, but the snapshot folder is named after the commit it
    // resolves to.
    const fs::path snapshot = world.box.hub / "models--org--model" / "snapshots" / hub_commit / "m.bin";
    EXPECT_EQ(read_file(snapshot), FakeHub::content(size, 5));
}

TEST(HubDownload, AStallWithOneStreamEndsTheHubPartAndGoesToTheMirror) {
    // The 500 uses up the attempt with four streams, so the stall meets the one with a single
    // stream. There is no lower stream count to retry with, and the hub part ends after two of its
    // four attempts. The mirror's 404 then makes the whole download fail, with an error that keeps
    // the hub's reason.
    DownloadWorld world(hub_scenario(
        {{"org/model/m.bin",
          file(
              {{"plan", json::array({{{"status", 500}}, {{"stall_after", 1000}, {"stall_seconds", 10}}})}})}},
        {{"mirror", {{"status", 404}}}}));
    auto outcome = download_file(*world.manager, request_for(world, true), CancellationToken{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(world.requests("hub", "HEAD").size(), 2u);
    EXPECT_EQ(outcome.error(),
              "Download failed from Hugging Face (transfer stalled: no progress for 1s) and 1 mirror(s)");
    EXPECT_EQ(world.logs.count("after 2 attempt(s): transfer stalled"), 1);
}

TEST(HubDownload, AHubThatDripsBytesFailsAsTooSlowLikeAStall) {
    // A byte every 2 s on every attempt: never silent for the 3 s stall limit, far below the floor.
    const json drip = {{"piece", 1}, {"delay", 2}};
    DownloadWorld world(
        hub_scenario({{"org/model/m.bin", file({{"plan", json::array({drip, drip, drip, drip})}})}}));
    world.manager->download_config().hub_stall_limit = 3s;
    // The floor is 1000 bytes/s measured over 3 s, about 3000 bytes, while the drip brings at most
    // two in that time. As a byte comes every 2 s, the 3 s stall limit is never reached and only
    // the floor can end the attempt.
    world.manager->download_config().hub_rate_floor = {1000, 3s};
    auto outcome = download_file(*world.manager, request_for(world, false), CancellationToken{});
    ASSERT_FALSE(outcome);
    // As a stall: the attempt with four streams is retried with one, and that one is the last.
    EXPECT_EQ(
        outcome.error(),
        "Hugging Face download failed after 2 attempt(s): transfer too slow: less than 1000 bytes/s over 3s");
    EXPECT_EQ(world.requests("hub", "HEAD").size(), 2u);
}

TEST(HubDownload, CancellingDuringAPauseEndsAtOnceWithoutTheMirror) {
    DownloadWorld world(hub_scenario({{"org/model/m.bin", file({{"hub_status", 500}})}}));
    // Pauses of 2 s, then 4 s: long enough that the one before attempt 3 cannot end by itself.
    world.manager->download_config().hub_pause_unit = 1s;
    CancellationToken token;
    // Cancels once the second failure is logged, which puts the cancel into the 4 s pause before
    // attempt 3. The text must stay equal to the logged message, because the loop ends only when
    // it appears.
    std::thread canceller([&] {
        while (world.logs.count("HF download attempt 2/4 failed") == 0)
            std::this_thread::sleep_for(5ms);
        token.cancel();
    });
    auto outcome = download_file(*world.manager, request_for(world, true), token);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    canceller.join();
    // A cancel is a successful result with its own outcome value, not an error, so callers have to
    // look at the value as well.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, DownloadOutcome::cancelled);
    EXPECT_EQ(world.requests("hub", "HEAD").size(), 2u); // no third attempt
    EXPECT_EQ(world.logs.count("HF download cancelled for: org/model/m.bin"), 1);
    EXPECT_TRUE(world.requests("files").empty()); // and no mirror
}

TEST(HubDownload, AHubFileThatDiffersFromTheCatalogIsDiscardedAndTheMirrorServes) {
    // The hub's own digest matches its bytes, but the catalog names other bytes (the mirror's).
    const std::string catalog_bytes = FakeHub::content(size, 6);
    json scenario = hub_scenario({{"org/model/m.bin", file()}});
    scenario["repos"]["org/other"] = {{"commit", hub_commit},
                                      {"files", {{"m.bin", {{"size", size}, {"seed", 6}}}}}};
    DownloadWorld world(scenario);
    // Built without the usual mirror, whose address names org/model. The mirror added below points
    // at org/other, which serves the seed 6 bytes that the catalog's digest stands for.
    HubFileRequest request = request_for(world, false);
    request.expected_sha256 = sha256_of(catalog_bytes);
    request.mirrors = model_mirrors(world.hub.files_url() + "/mirror", "org/other", "main", "m.bin",
                                    sha256_of(catalog_bytes), size);
    auto outcome = download_file(*world.manager, request, CancellationToken{});
    ASSERT_TRUE(outcome) << outcome.error();
    const fs::path repo = world.box.hub / "models--org--model";
    // Both the snapshot entry and the blob behind it must go, or a later cache lookup could return
    // the rejected bytes.
    EXPECT_FALSE(fs::exists(repo / "snapshots" / hub_commit / "m.bin"));
    EXPECT_FALSE(fs::exists(repo / "blobs" / sha256_of(FakeHub::content(size, 5))));
    EXPECT_EQ(read_file(world.box.models / "m.bin"), catalog_bytes);
    EXPECT_EQ(world.app->count("model-verification-started"), 2); // the hub's file, then the mirror's
}

// Names no mirror and no expected digest, so a failure on the hub is the final result and the size
// limit is the one bound that the tests vary.
HubFileRequest gguf_request(std::uint64_t limit) {
    HubFileRequest r;
    r.target = ProgressTarget{std::nullopt, "org/model/m.gguf", 0};
    r.label = "org/model/m.gguf";
    r.repository = "org/model";
    r.revision = "main";
    r.filename = "m.gguf";
    r.size_limit = limit;
    return r;
}

TEST(HubDownloadBounds, AHubAnnouncingMoreThanTheFileMayHaveGetsNoRequestForItsBytes) {
    DownloadWorld world(hub_scenario({{"org/model/m.gguf", file({{"announced_size", 10'000'000'000'000}})}}));
    // The real file has 200000 bytes and would fit the limit of 201000, so the announced size
    // alone causes the refusal. It is treated as an ordinary failure and asked for again, up to
    // four attempts.
    auto outcome = download_file(*world.manager, gguf_request(size + 1000), CancellationToken{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Hugging Face download failed after 4 attempt(s): the hub announces "
                               "10000000000000 bytes for m.gguf, more than the 201000 it may have");
    EXPECT_TRUE(world.requests("files").empty());
    EXPECT_FALSE(fs::exists(world.box.hub / "models--org--model" / "blobs"));
}

TEST(HubDownloadBounds, AFileLargerThanTheFreeSpaceIsRefusedBeforeItStarts) {
    // Within its bound, but no disk has a petabyte free.
    const std::uint64_t petabyte = 1'000'000'000'000'000;
    DownloadWorld world(hub_scenario({{"org/model/m.gguf", file({{"announced_size", petabyte}})}}));
    // The limit equals the announced size, so the bound lets the file pass and the free space
    // check is what stops it. The message counts in units of a million bytes, which makes a
    // petabyte 1000000000 MB.
    auto outcome = download_file(*world.manager, gguf_request(petabyte), CancellationToken{});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("Not enough free space in " +
                                   (world.box.hub / "models--org--model" / "blobs").string() +
                                   ": the download needs 1000000000 MB"),
              std::string::npos)
        << outcome.error();
    EXPECT_TRUE(world.requests("files").empty());
    // A full disk stays full: one attempt, no pauses.
    EXPECT_NE(outcome.error().find("after 1 attempt(s)"), std::string::npos) << outcome.error();
    EXPECT_EQ(world.requests("hub", "HEAD").size(), 1u);
}

TEST(HubDownloadBounds, AMirrorSendingMoreThanTheEstimateIsCutAndItsPartialRemoved) {
    // The catalog publishes no digest, so its size only bounds the mirror's file; the host says no length.
    json scenario = hub_scenario(
        {{"org/model/m.bin", file({{"hub_status", 500}, {"plan", json::array({{{"no_length", true}}})}})}});
    DownloadWorld world(scenario);
    HubFileRequest request = request_for(world, true, std::string(64, '0'));
    // The mirror serves 200000 bytes without announcing a length, so the excess shows only while
    // the bytes arrive. The transfer has to count them and stop once it passes 150000.
    request.size_limit = 150'000;
    auto outcome = download_file(*world.manager, request, CancellationToken{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(world.logs.count("server sent more than the 150000 bytes this file may have"), 1);
    // The partial file is removed here rather than kept for a later resume.
    EXPECT_FALSE(fs::exists(world.box.models / "m.bin.partial"));
    EXPECT_FALSE(fs::exists(world.box.models / "m.bin"));
}

TEST(HubDownloadBounds, BytesMatchingOnlyTheHubsOwnDigestButNoModelAreRemovedAndTheDownloadFails) {
    DownloadWorld world(hub_scenario({{"org/model/m.gguf", file()}}));
    // The limit equals the file's size, so the bound is met, and the generated bytes fail only the
    // check for a usable model. That failure is final after one attempt.
    auto outcome = download_file(*world.manager, gguf_request(size), CancellationToken{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Hugging Face download failed after 1 attempt(s): The downloaded file for "
                               "org/model/m.gguf is not a usable model file");
    const fs::path repo = world.box.hub / "models--org--model";
    EXPECT_FALSE(fs::exists(repo / "snapshots" / hub_commit / "m.gguf"));
    EXPECT_FALSE(fs::exists(repo / "blobs" / sha256_of(FakeHub::content(size, 5))));
}

TEST(HubDownloadBounds, ARealModelFileWithinItsBoundIsKept) {
    TempDir source;
    // The counterpart of the test before: a minimal GGUF file with only an architecture entry
    // passes the check that the generated bytes fail.
    test_support::GgufWriter w;
    w.set_str("general.architecture", "moonshine");
    ASSERT_TRUE(w.write((source.path() / "m.gguf").string()));
    DownloadWorld world(
        hub_scenario({{"org/model/m.gguf", {{"path", (source.path() / "m.gguf").string()}}}}));
    auto outcome = download_file(*world.manager, gguf_request(size), CancellationToken{});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(world.box.hub / "models--org--model" / "snapshots" / hub_commit / "m.gguf"),
              read_file(source.path() / "m.gguf"));
}

TEST(HubDownload, MirrorUrlIsTheBaseAndTheThreeNames) {
    // The digest and the size are carried into the mirror entry unchanged, and the address is the
    // base and the names joined by slashes.
    const auto mirrors = model_mirrors("https://models.example", "org/name", "abc", "f.gguf", "00ff", 12);
    ASSERT_EQ(mirrors.size(), 1u);
    EXPECT_EQ(mirrors[0].url, "https://models.example/org/name/abc/f.gguf");
    EXPECT_EQ(mirrors[0].sha256, "00ff");
    EXPECT_EQ(mirrors[0].size, 12u);
    EXPECT_EQ(published_digest(std::string(64, '0')), std::nullopt);
    // A short digest comes back as it is: the function does not insist on the 64 characters of a
    // SHA-256.
    EXPECT_EQ(published_digest("00ff"), "00ff");
}

} // namespace
} // namespace sonvera::models
