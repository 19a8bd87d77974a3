// Our model-hub client against the scripted hub and file host: the cache layout it writes, where the
// token goes, parallel ranges, resuming an incomplete blob, and what it refuses.
#include "download_test_support.h"
#include "managers/model/download/hub_client.h"
#include "managers/model/download/sha256.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

namespace fs = std::filesystem;
using namespace sonvera::models;
using namespace sonvera::models::testing;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string commit = "0123456789abcdef0123456789abcdef01234567";

std::string sha256_of(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

// The counters are atomic because parallel streams may report from several threads. Bytes add up
// the increments, while size keeps the last announced value.
struct CountingProgress final : HubProgress {
    std::atomic<std::uint64_t> size{0}, bytes{0};
    std::atomic<int> updates{0}, finishes{0};
    void init(std::uint64_t s, std::string_view) override { size = s; }
    void update(std::uint64_t n) override {
        bytes += n;
        ++updates;
    }
    void finish() override { ++finishes; }
};

// The caller's object carries the misbehaviour to script, such as "plan" or "corrupt"; size and
// seed are set over it. Seed 11 must match the one passed to FakeHub::content, or the expected
// bytes differ from those served.
json scenario(json file, std::uint64_t size = 350'000) {
    file["size"] = size;
    file["seed"] = 11;
    return json{{"repos", {{"org/model", {{"commit", commit}, {"files", {{"m.gguf", file}}}}}}}};
}

// home has to be declared before cache, whose initialiser reads it. Clients made from one object
// share the cache folder, which is how a later call finds the earlier blob.
struct Client {
    ScratchDir home;
    fs::path cache = home.path() / "hub";
    HubClient make(const FakeHub & hub, unsigned streams, std::uint64_t chunk = 10'000'000,
                   std::optional<std::string> token = std::nullopt) {
        HubClientConfig config;
        config.cache_dir = cache;
        // The trailing slash is deliberate: the 404 test expects a URL with a single slash after
        // the host, so the client has to drop this one.
        config.endpoint = hub.hub_url() + "/";
        config.streams = streams;
        config.chunk_size = chunk;
        config.token = std::move(token);
        config.timings.stall_limit = 5s;
        auto client = HubClient::build(std::move(config));
        EXPECT_TRUE(client) << (client ? "" : client.error());
        return std::move(*client);
    }
    fs::path repo() const { return cache / "models--org--model"; }
};

TEST(HubClient, WritesTheHubCacheLayoutAndSendsTheTokenOnlyToTheHub) {
    FakeHub hub(scenario(json::object()));
    const std::string bytes = FakeHub::content(350'000, 11);
    Client c;
    CountingProgress progress;
    auto file =
        c.make(hub, 1, 10'000'000, "secret-token").download("org/model", "main", "m.gguf", progress, {});
    ASSERT_TRUE(file) << file.error();
    const std::string digest = sha256_of(bytes);
    EXPECT_EQ(file->path, c.repo() / "snapshots" / commit / "m.gguf");
    EXPECT_EQ(file->sha256, digest);
    // The link is relative: two levels up from snapshots/<commit> is the repository folder, so the
    // cache can be moved as a whole.
    EXPECT_EQ(fs::read_symlink(file->path), fs::path("../../blobs") / digest);
    EXPECT_EQ(read_file(c.repo() / "blobs" / digest), bytes);
    EXPECT_EQ(read_file(c.repo() / "refs" / "main"), commit);
    EXPECT_FALSE(fs::exists(c.repo() / "blobs" / (digest + ".incomplete")));
    EXPECT_EQ(progress.size, 350'000u);
    EXPECT_EQ(progress.bytes, 350'000u);
    EXPECT_EQ(progress.finishes, 1);

    int hub_requests = 0, file_requests = 0;
    for (const json & entry : hub.log()) {
        if (entry["server"] == "hub") {
            ++hub_requests;
            EXPECT_EQ(entry["authorization"], "Bearer secret-token");
        } else {
            ++file_requests;
            EXPECT_TRUE(entry["authorization"].is_null()) << entry.dump(); // never across the redirect
        }
    }
    EXPECT_EQ(hub_requests, 1);
    EXPECT_EQ(file_requests, 1);

    // A second call finds the blob and fetches no bytes.
    CountingProgress again;
    // The log covers the hub's whole life, so the count of file requests must still be the 1 from
    // the first call.
    ASSERT_TRUE(c.make(hub, 1).download("org/model", "main", "m.gguf", again, {}));
    int gets = 0;
    for (const json & entry : hub.log())
        gets += entry["server"] == "files";
    EXPECT_EQ(gets, 1);
}

TEST(HubClient, FetchesInParallelRangesAndResumesAnIncompleteBlob) {
    FakeHub hub(scenario(json::object()));
    const std::string bytes = FakeHub::content(350'000, 11);
    Client c;
    const std::string digest = sha256_of(bytes);
    // Plants the true first 50,000 bytes under the name the client gives an unfinished blob, so
    // the final comparison also proves that the resumed part joins up correctly.
    write_bytes(c.repo() / "blobs" / (digest + ".incomplete"), bytes.substr(0, 50'000));
    CountingProgress progress;
    // The missing 300,000 bytes make three chunks of 100,000, so only three of the four streams
    // have work. Range ends are inclusive: the first covers 50000 to 149999.
    auto file = c.make(hub, 4, 100'000).download("org/model", "main", "m.gguf", progress, {});
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(read_file(file->path), bytes);
    std::set<std::string> ranges;
    for (const json & entry : hub.log())
        if (entry["server"] == "files")
            ranges.insert(entry["range"].get<std::string>());
    EXPECT_EQ(ranges,
              (std::set<std::string>{"bytes=50000-149999", "bytes=150000-249999", "bytes=250000-349999"}));
    EXPECT_EQ(progress.bytes, 350'000u); // the bytes already held are reported first
}

TEST(HubClient, AFailedParallelAttemptKeepsOnlyTheBytesWithoutAGap) {
    // Two of the four ranges are cut short.
    FakeHub hub(scenario(json{{"plan", json::array({json::object(), {{"cut_after", 1000}}})}}));
    Client c;
    const std::string bytes = FakeHub::content(350'000, 11);
    CountingProgress progress;
    auto failed = c.make(hub, 1, 100'000).download("org/model", "main", "m.gguf", progress, {});
    ASSERT_TRUE(failed) << failed.error(); // one stream, one range: the first GET is whole
    // Here the first two file requests are both cut after 1000 bytes, and with four streams the
    // 350,000 bytes are split at 100,000, 200,000 and 300,000.
    FakeHub cut(scenario(json{{"plan", json::array({{{"cut_after", 1000}}, {{"cut_after", 1000}}})}}));
    Client d;
    auto broken = d.make(cut, 4, 100'000).download("org/model", "main", "m.gguf", progress, {});
    ASSERT_FALSE(broken);
    const auto incomplete = d.repo() / "blobs" / (sha256_of(bytes) + ".incomplete");
    ASSERT_TRUE(fs::exists(incomplete));
    // Which ranges are cut depends on the order the requests arrive in, so the kept length is not
    // fixed. What must hold is that the file is an exact prefix of the content: a resume continues
    // from its length, and a hole would go unnoticed until the digest check.
    const std::string kept = read_file(incomplete);
    EXPECT_LT(kept.size(), bytes.size());
    EXPECT_EQ(kept, bytes.substr(0, kept.size()));
}

TEST(HubClient, RefusesBytesThatDoNotMatchTheHubsDigest) {
    FakeHub hub(scenario(json{{"corrupt", true}}));
    Client c;
    CountingProgress progress;
    auto file = c.make(hub, 1).download("org/model", "main", "m.gguf", progress, {});
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("does not match its SHA-256"), std::string::npos) << file.error();
    // Nothing may be published, and the blobs folder must be empty, without even an incomplete
    // file: resuming from wrong bytes would fail the digest again on each retry.
    EXPECT_FALSE(fs::exists(c.repo() / "snapshots"));
    EXPECT_TRUE(fs::is_empty(c.repo() / "blobs"));
}

TEST(HubClient, RefusesNamesThatWouldLeaveTheCache) {
    // Joined to the snapshots folder, this commit would climb past the repository and the cache to
    // "escape" in the scratch folder, which is the path checked at the end.
    FakeHub hub(scenario(json{{"commit_header", "../../../escape"}}));
    Client c;
    CountingProgress progress;
    auto file = c.make(hub, 1).download("org/model", "main", "m.gguf", progress, {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "the hub gave no usable commit for m.gguf");
    // One name climbs out, one is absolute and would replace the whole path when joined, and one
    // has an empty component.
    for (std::string_view name : {"../up.gguf", "/abs.gguf", "a//b.gguf"})
        EXPECT_FALSE(c.make(hub, 1).download("org/model", "main", name, progress, {})) << name;
    EXPECT_FALSE(c.make(hub, 1).download("org/../x", "main", "m.gguf", progress, {}));
    EXPECT_FALSE(fs::exists(c.home.path() / "escape"));
}

TEST(HubClient, ReportsMissingFilesWithTheirStatus) {
    FakeHub hub(scenario(json::object()));
    Client c;
    CountingProgress progress;
    auto file = c.make(hub, 1).download("org/model", "main", "other.gguf", progress, {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(),
              "HTTP status 404 Not Found for " + hub.hub_url() + "/org/model/resolve/main/other.gguf");
}

TEST(HubClient, TokenFileBesideTheCache) {
    ScratchDir dir;
    // The token is looked for next to the cache folder, not inside it, and the cache folder itself
    // need not exist.
    EXPECT_EQ(read_hub_token(dir.path() / "hub"), std::nullopt);
    write_bytes(dir.path() / "token", "  hf_abc \n");
    EXPECT_EQ(read_hub_token(dir.path() / "hub"), "hf_abc");
    // Surrounding whitespace is trimmed, and a file with nothing else in it counts as having no
    // token, so no empty credential is sent.
    write_bytes(dir.path() / "token", " \n");
    EXPECT_EQ(read_hub_token(dir.path() / "hub"), std::nullopt);
}

} // namespace
