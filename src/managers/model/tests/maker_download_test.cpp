// A model made from its maker's checkpoint: the files fetched from a scripted hub into the hub cache,
// each checked against the hub's own digest, then converted into the models folder.
#include "maker_fixture.h"
#include "managers/model/catalog_model_info.h"
#include "managers/model/model_downloads.h"
#include "support/crafted_checkpoint.h"

#include <atomic>

namespace sonvera::models {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::json;

// Keeps the order in which the events were sent and skips other kinds, so callers can test for a
// bar that never goes back and read its end from the last element.
std::vector<double> percentages(const WatchingApp & app) {
    std::vector<double> out;
    for (const auto & e : app.events)
        if (e.event == "model-download-progress")
            out.push_back(json::parse(e.payload)["percentage"].get<double>());
    return out;
}

TEST(MakerDownload, FetchesTheMakersFilesIntoTheHubCacheAndConvertsThem) {
    DownloadWorld world(maker_repo());
    CancellationToken token;
    auto built = build_from_maker(*world.manager, whisper_build(), token);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, DownloadOutcome::completed);
    EXPECT_EQ(models_folder(world), std::vector<fs::path>{"whisper-t-F16.gguf"});
    EXPECT_EQ(gguf_string(world.box.models / "whisper-t-F16.gguf", "general.license"), "apache-2.0");
    EXPECT_EQ(gguf_string(world.box.models / "whisper-t-F16.gguf", "general.architecture"), "whisper");

    expect_cached_as_the_hub_keeps_it(world.box.hub, "maker/whisper-t", maker_fixture, maker_files);
    // The JSON files came from the hub itself, the weights from the file host it redirects to.
    EXPECT_EQ(world.requests("files", "GET").size(), 1u);

    // One bar: the bytes up to half, then the tensors, never going back.
    const std::vector<double> bar = percentages(*world.app);
    // An empty list also counts as sorted, so the events must be known to exist before the order
    // means anything.
    ASSERT_FALSE(bar.empty());
    EXPECT_TRUE(std::ranges::is_sorted(bar));
    EXPECT_DOUBLE_EQ(bar.back(), 100.0);
    EXPECT_TRUE(std::ranges::any_of(bar, [](double p) { return p > 0 && p <= 50; }));
}

// The converter's child reports every tensor, often many in one pipe read; the window gets at most one
// report per interval and always the last.
TEST(MakerDownload, TheConversionReportsAtMostOncePerIntervalAndTheLastTensorAlways) {
    DownloadWorld world(maker_repo());
    // With an hour between reports no further one falls due during the test. What still goes out
    // is what the interval does not hold back.
    world.manager->download_config().hub_report_interval = std::chrono::hours(1);
    CancellationToken token;
    auto built = build_from_maker(*world.manager, whisper_build(), token);
    ASSERT_TRUE(built) << built.error();
    // The bytes end at half; of the tensors only the first report (at half) and the last go out.
    const std::vector<double> bar = percentages(*world.app);
    // none_of holds for an empty list too, and back() needs an element, so this check comes first.
    ASSERT_FALSE(bar.empty());
    EXPECT_TRUE(std::ranges::none_of(bar, [](double p) { return p > 50 && p < 100; }));
    EXPECT_DOUBLE_EQ(bar.back(), 100.0);
}

TEST(MakerDownload, RefusesBytesThatDoNotMatchTheHubsDigest) {
    struct Case {
        const char * what;
        json weights;
        json config;
        const char * error_part;
    };
    // The first two cases have a digest that can be compared and differs. The 40 hex characters
    // have the form of a git blob id and are compared as one, while the last etag has no digest
    // form and is refused instead of being accepted unchecked.
    const Case cases[] = {
        {"weights whose bytes differ from their SHA-256",
         {{"corrupt", true}},
         json::object(),
         "does not match its SHA-256"},
        {"a small file whose bytes differ from its git blob id",
         json::object(),
         {{"etag", std::string(40, 'a')}},
         "does not match its git blob id"},
        {"a file the hub names by no digest",
         json::object(),
         {{"etag", "v1-not-a-digest"}},
         "no digest to check"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own world, so files cached by an earlier case cannot satisfy a later
        // one.
        DownloadWorld world(maker_repo(c.weights, c.config));
        CancellationToken token;
        auto built = build_from_maker(*world.manager, whisper_build(), token);
        ASSERT_FALSE(built);
        EXPECT_NE(built.error().find(c.error_part), std::string::npos) << built.error();
        EXPECT_TRUE(models_folder(world).empty());
        // No complete snapshot may be found afterwards, or the next build would convert from the
        // cache without fetching the refused file again.
        EXPECT_FALSE(cached_maker_snapshot(world.manager->hub_cache_roots(), whisper_build().source));
    }
}

TEST(MakerDownload, ResumesAFileWhereTheLastAttemptStopped) {
    DownloadWorld world(maker_repo({{"plan", json::array({{{"cut_after", 20'000}}})}}));
    CancellationToken token;
    auto built = build_from_maker(*world.manager, whisper_build(), token);
    ASSERT_TRUE(built) << built.error();
    const auto gets = world.requests("files", "GET");
    ASSERT_EQ(gets.size(), 2u);
    // The first answer breaks off after 20000 bytes, and those are kept. The range includes both
    // ends, so the weights are 68832 bytes long and 48832 are still to come; another fixture file
    // would change these numbers.
    EXPECT_EQ(gets[1]["range"], "bytes=20000-68831");
    EXPECT_TRUE(fs::exists(world.box.models / "whisper-t-F16.gguf"));
}

TEST(MakerDownload, ACancelMidDownloadOrMidConversionLeavesNoModelFileAndKeepsTheCache) {
    struct Case {
        const char * what;
        bool during_conversion;
    };
    for (const Case c :
         {Case{"while the weights arrive", false}, Case{"while the tensors are written", true}}) {
        SCOPED_TRACE(c.what);
        // Sends the weights slowly: 68832 bytes in pieces of 4096 make 17 pieces, at 0.05 s each.
        // This leaves time for the cancel to take effect before the file is complete.
        DownloadWorld world(maker_repo({{"plan", json::array({{{"piece", 4096}, {"delay", 0.05}}})}}));
        CancellationToken token;
        // The handler cancels from inside a progress report, which ties the cancel to a point in
        // the work rather than to a time.
        world.app->on_emit = [&](std::string_view event, const std::string & payload) {
            if (event != "model-download-progress")
                return;
            const json progress = json::parse(payload);
            const double p = progress["percentage"].get<double>();
            // The bar's lower half is the download and its upper half the conversion, so 50
            // separates the two cases.
            const bool mid_weights = p < 50 && progress["downloaded"].get<std::uint64_t>() > 9000;
            if (c.during_conversion ? p > 50 : mid_weights)
                token.cancel();
        };
        auto built = build_from_maker(*world.manager, whisper_build(), token);
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(*built, DownloadOutcome::cancelled);
        EXPECT_TRUE(models_folder(world).empty());
        // What was fetched stays for the next attempt: whole files, or the weights' incomplete blob.
        const bool whole =
            cached_maker_snapshot(world.manager->hub_cache_roots(), whisper_build().source).has_value();
        // The conversion starts only when all the source files are there, so a cancel during it
        // leaves a complete snapshot and a cancel during the download does not.
        EXPECT_EQ(whole, c.during_conversion);
        if (!c.during_conversion) {
            const fs::path blobs = world.box.hub / "models--maker--whisper-t" / "blobs";
            // The blob is already named after the digest of the complete weights, with a suffix
            // that marks it as unfinished. The next attempt can find it by that name and go on
            // from there.
            EXPECT_TRUE(fs::exists(
                blobs / (sha256_of(read_file(maker_fixture / "model.safetensors")) + ".incomplete")));
        }
    }
}

TEST(MakerDownload, TheConversionWritesThroughOnePartialFile) {
    DownloadWorld world(maker_repo());
    std::vector<std::string> seen;
    // Lists the models folder at each report past 50, while the converter is writing, because the
    // temporary name is gone once the build has ended.
    world.app->on_emit = [&](std::string_view event, const std::string & payload) {
        if (event == "model-download-progress" && json::parse(payload)["percentage"].get<double>() > 50)
            for (const auto & name : models_folder(world))
                seen.push_back(name.string());
    };
    CancellationToken token;
    auto built = build_from_maker(*world.manager, whisper_build(), token);
    ASSERT_TRUE(built) << built.error();
    // Without any recorded name the loop below would check nothing and still pass.
    ASSERT_FALSE(seen.empty());
    for (const auto & name : seen)
        EXPECT_EQ(name.find(".partial.partial"), std::string::npos) << name;
    EXPECT_EQ(models_folder(world), std::vector<fs::path>{"whisper-t-F16.gguf"});
}

TEST(MakerDownload, ASecondQuantisationConvertsFromTheCacheWithoutAnyRequest) {
    DownloadWorld world(maker_repo());
    CancellationToken token;
    ASSERT_TRUE(build_from_maker(*world.manager, whisper_build("F16"), token));
    // Counted after the first build. An unchanged count after the second means that not even the
    // revision was looked up again.
    const std::size_t requests = world.hub.log().size();
    auto second = build_from_maker(*world.manager, whisper_build("Q8_0"), token);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(world.hub.log().size(), requests);
    EXPECT_TRUE(fs::exists(world.box.models / "whisper-t-Q8_0.gguf"));
}

// A stranger's checkpoint that crashes the converter (a pickle that holds itself) ends the conversion's
// child, not this process: the build fails with the reason and leaves no file, here or in the child's
// temporary folder, and the next build works.
TEST(MakerDownload, ACheckpointThatCrashesTheConverterFailsTheBuildAloneAndLeavesNothing) {
    const fs::path fixture = fs::path(SONVERA_CONVERT_FIXTURES) / "sensevoice" / "source";
    TempDir crafted;
    fs::copy(fixture, crafted.path() / "source");
    // Replaces the file in the copy, so the shared fixture stays as it is, and does so before
    // maker_repo_of describes the folder to the scripted hub.
    write_file(crafted.path() / "source" / "model.pt", test_support::self_referencing_torch_checkpoint());
    const std::vector<std::string> files{"model.pt", "config.yaml", "am.mvn", "vocabulary.bpe.model"};
    json scenario = maker_repo_of("maker/sensevoice-t", crafted.path() / "source", files);
    const json whisper = maker_repo();
    // Adds the whisper repositories to the same hub, so the later build runs in the same world and
    // process as the failed one.
    for (const auto & [repository, info] : whisper["repos"].items())
        scenario["repos"][repository] = info;
    DownloadWorld world(scenario);
    fs::create_directories(crafted.path() / "tmp");
    // The folder must exist and the variable must be set before the build starts its child, which
    // inherits the environment. With a folder of its own, the check for leftovers sees nothing
    // from other programs.
    ScopedEnv tmpdir("TMPDIR", (crafted.path() / "tmp").string());
    const MakerBuild build{"sensevoice-t",
                           catalog::MakerSource{"maker/sensevoice-t", "main", files, "funasr", "sensevoice"},
                           "Q8_0",
                           "sensevoice-t-Q8_0.gguf",
                           {}};
    auto built = build_from_maker(*world.manager, build, CancellationToken{});
    ASSERT_FALSE(built);
    // Only the start of the message is fixed; the reason that follows depends on how the child
    // ended.
    EXPECT_TRUE(built.error().starts_with("The model's files could not be converted: ")) << built.error();
    EXPECT_TRUE(models_folder(world).empty());
    EXPECT_TRUE(fs::is_empty(crafted.path() / "tmp"));
    auto next = build_from_maker(*world.manager, whisper_build(), CancellationToken{});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(models_folder(world), std::vector<fs::path>{"whisper-t-F16.gguf"});
}

// The catalog's own records: one without a source is refused before anything is fetched.
TEST(MakerDownload, ACatalogModelThatCannotBeDownloadedSaysWhyAtOnce) {
    DownloadWorld world(hub_scenario(json::object()));
    const catalog::CatalogEntry * gated = nullptr;
    for (const catalog::CatalogEntry & entry : catalog::build_catalog_asr_entries())
        if (entry.unavailable == "gated")
            gated = &entry;
    ASSERT_NE(gated, nullptr);
    ModelInfo record = model_info_from_catalog_entry(*gated, default_quant_file(*gated), {});
    // The download is started by id alone, so the record must be in the registry first.
    world.manager->with_registry([&](ModelMap & m) { m.emplace(record.id, record); });
    auto result = run_model_download(*world.manager, record.id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              record.name + " cannot be downloaded: its maker shares it only on request");
    EXPECT_TRUE(world.hub.log().empty());
    // The refusal must not leave the id marked as running.
    EXPECT_FALSE(download_running(*world.manager, record.id));
}

} // namespace
} // namespace sonvera::models
