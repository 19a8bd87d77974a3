// A downloaded speech model is loaded by the application's own worker before it is offered: bytes whose
// header reads but whose model does not load are removed and the download fails with the library's
// reason; a trained model that loads is kept, and so is each family converted from its maker's files.
#include "application_worker.h"
#include "catalog/catalog.h"
#include "maker_fixture.h"
#include "managers/model/hub_download.h"
#include "managers/model/model_downloads.h"
#include "support/gguf_writer.h"

namespace sonvera::models {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::json;

// Real weights in a cache folder named by the build. The test that uses them asserts that they
// exist before it starts a download.
const fs::path trained_model = fs::path(SONVERA_MODEL_CACHE) / "moonshine-tiny-Q8_0.gguf";

// Asks for the one file that the scripted hub serves as org/model/m.gguf. The label matters to the
// tests, because the error message has to name the file by it. The size limit is 64 MiB, or
// 67,108,864 bytes.
HubFileRequest speech_model_request() {
    HubFileRequest r;
    r.target = ProgressTarget{std::nullopt, "org/model/m.gguf", 0};
    r.label = "org/model/m.gguf";
    r.repository = "org/model";
    r.revision = "main";
    r.filename = "m.gguf";
    r.size_limit = 64ull << 20;
    r.speech_model = true;
    return r;
}

// Path of the downloaded file in the hub cache layout, where the slash of org/model becomes two
// hyphens. The request names the revision main, but the folder is named after the commit, which
// hub_scenario sets to hub_commit for every repository.
fs::path snapshot_of(const DownloadWorld & world) {
    return world.box.hub / "models--org--model" / "snapshots" / hub_commit / "m.gguf";
}

TEST(DownloadLoadCheck, AFileWhoseModelDoesNotLoadIsRemovedAndTheDownloadFailsWithTheReason) {
    // A readable header naming a family, and none of the family's tensors.
    TempDir source;
    test_support::GgufWriter w;
    w.set_str("general.architecture", "moonshine");
    ASSERT_TRUE(w.write((source.path() / "m.gguf").string()));
    // The scenario passes the path of the file, not its bytes, so the file has to be written
    // before the download and its temporary folder has to live until the end of the test.
    DownloadWorld world(
        hub_scenario({{"org/model/m.gguf", {{"path", (source.path() / "m.gguf").string()}}}}));
    // DownloadWorld sets no load check of its own. Each test here installs the worker's check
    // after building the world and before starting the download.
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    auto outcome = download_file(*world.manager, speech_model_request(), CancellationToken{});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("The downloaded file for org/model/m.gguf does not load: "),
              std::string::npos)
        << outcome.error();
    // Any status will do here, whereas the direct download below expects status 4.
    EXPECT_NE(outcome.error().find("(status "), std::string::npos) << outcome.error();
    EXPECT_FALSE(fs::exists(snapshot_of(world)));
    // The removal must be logged exactly once, which also shows that the missing file was taken
    // away by the load check and not by some other failure.
    EXPECT_EQ(world.logs.count("does not load; removing it"), 1);
}

TEST(DownloadLoadCheck, ADirectModelThatDoesNotLoadIsRemovedAndStaysNotDownloaded) {
    // Used both for what the hub serves and for the digest computed below. Size and seed must
    // agree in the two places, or the download would fail on its digest and never reach the load
    // check.
    constexpr std::uint64_t size = 120'000;
    DownloadWorld world(json{{"direct", {{"w.bin", {{"size", size}, {"seed", 9}}}}}});
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    // The record is added after the world is built, because its URL contains the address of the
    // running hub.
    world.manager->with_registry([&](ModelMap & m) {
        ModelInfo record;
        record.id = "w";
        record.name = "w";
        record.filename = "w.bin";
        // The bytes match their digest: only loading them shows they are no model.
        record.source =
            UrlSource{world.hub.files_url() + "/direct/w.bin", sha256_of(FakeHub::content(size, 9))};
        m.emplace("w", record);
    });
    auto failed = run_model_download(*world.manager, "w");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("The downloaded file for w does not load: "))
        << failed.error().message;
    EXPECT_NE(failed.error().message.find("(status 4)"), std::string::npos) << failed.error().message;
    // Neither the final name nor the partial file may stay behind, so nothing on disk can pass for
    // a finished or half-finished download of this model.
    EXPECT_FALSE(fs::exists(world.box.models / "w.bin"));
    EXPECT_FALSE(fs::exists(world.box.models / "w.bin.partial"));
    // The record itself stays in the registry. Both flags have to be down again, since a failed
    // download must leave the model neither present nor still in progress.
    EXPECT_FALSE(world.manager->get_model_info("w")->is_downloaded);
    EXPECT_FALSE(world.manager->get_model_info("w")->is_downloading);
}

TEST(DownloadLoadCheck, ATrainedModelThatLoadsIsKept) {
    ASSERT_TRUE(fs::exists(trained_model)) << trained_model << " is missing; run scripts/fetch-models";
    DownloadWorld world(hub_scenario({{"org/model/m.gguf", {{"path", trained_model.string()}}}}));
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    auto outcome = download_file(*world.manager, speech_model_request(), CancellationToken{});
    ASSERT_TRUE(outcome) << outcome.error();
    // Comparing sizes shows that the whole file arrived and stayed after the check.
    EXPECT_EQ(fs::file_size(snapshot_of(world)), fs::file_size(trained_model));
}

TEST(DownloadLoadCheck, AModelConvertedFromItsMakersCheckpointIsLoadedByTheWorkerBeforeItTakesItsName) {
    DownloadWorld world(maker_repo());
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    auto built = build_from_maker(*world.manager, whisper_build("Q8_0"), CancellationToken{});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, DownloadOutcome::completed);
    // The converted model goes to the models folder under its plain file name, unlike the hub
    // downloads above, which stay in a snapshot of the hub cache.
    EXPECT_TRUE(fs::exists(world.box.models / "whisper-t-Q8_0.gguf"));
    // One start and one completion mean that the worker's verification ran once and finished.
    EXPECT_EQ(world.app->count("model-verification-started"), 1);
    EXPECT_EQ(world.app->count("model-verification-completed"), 1);
}

// Each family the catalog converts, from the layout its maker publishes (the converter's random-weight
// checkpoints), on the road the application takes for it: fetched, each file against the hub's digest,
// converted, loaded by the worker where it is a transcription model, and put in place under its name.
TEST(MakerDownload, EachFamilyIsFetchedConvertedCheckedAndPutInPlace) {
    const fs::path fixtures = SONVERA_CONVERT_FIXTURES;
    // Decides the entry point and whether the worker is involved. A model and a diarizer both go
    // through build_from_maker, but only the model is loaded by the worker; a language detector
    // goes through fetch_language_detector and is not loaded either.
    enum class Road { model, diarizer, language_detector };
    // The converter's name does triple duty: it selects the conversion, begins the id and the file
    // name, and is the architecture expected in the finished GGUF. The entries in files are
    // relative to folder and may contain a subfolder, as the Qwen3-0.6B ones do.
    struct Case {
        std::string converter, format, repository;
        fs::path folder;
        std::vector<std::string> files;
        std::string quantisation;
        Road road;
    };
    const Case cases[] = {
        {"parakeet",
         "nemo",
         "nvidia/parakeet-tdt-tiny",
         fixtures / "parakeet_nemo_tdt" / "source",
         {"parakeet-tdt-tiny.nemo"},
         "Q8_0",
         Road::model},
        {"moonshine_streaming",
         "transformers",
         "maker/moonshine-streaming-tiny",
         fixtures / "moonshine_streaming" / "source",
         {"config.json", "tokenizer.json", "model.safetensors"},
         "Q8_0",
         Road::model},
        {"sortformer",
         "nemo",
         "nvidia/sortformer-tiny",
         fixtures / "sortformer" / "source",
         {"model.nemo"},
         "F16",
         Road::diarizer},
        {"ecapa_tdnn",
         "speechbrain",
         "speechbrain/lang-id-tiny",
         fixtures / "ecapa_tdnn" / "source",
         {"embedding_model.ckpt", "classifier.ckpt", "label_encoder.txt"},
         "F16",
         Road::language_detector},
        {"sensevoice",
         "funasr",
         "FunAudioLLM/SenseVoice-tiny",
         fixtures / "sensevoice" / "source",
         {"model.pt", "config.yaml", "am.mvn", "vocabulary.bpe.model"},
         "Q8_0",
         Road::model},
        {"canary",
         "nemo",
         "nvidia/canary-tiny",
         fixtures / "canary_nemo" / "source",
         {"canary-tiny.nemo"},
         "Q8_0",
         Road::model},
        {"cohere_asr",
         "transformers",
         "maker/cohere-tiny",
         fixtures / "cohere" / "source",
         {"config.json", "model.safetensors", "tokenizer.json", "processor_config.json"},
         "F16",
         Road::model},
        {"funasr_nano",
         "funasr",
         "FunAudioLLM/Fun-ASR-Nano-tiny",
         fixtures / "funasr_nano" / "source",
         {"model.pt", "config.yaml", "Qwen3-0.6B/config.json", "Qwen3-0.6B/tokenizer.json",
          "Qwen3-0.6B/tokenizer_config.json"},
         "Q8_0",
         Road::model},
    };
    // Every family gets a new DownloadWorld, so the event counts and the folder listing start from
    // nothing. A failed ASSERT ends the whole test, and the families after it are then not tried.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.converter);
        DownloadWorld world(maker_repo_of(c.repository, c.folder, c.files));
        world.manager->download_config().check_loads =
            engine_supervisor::model_load_check(application_worker());
        const std::string id = c.converter + "-tiny";
        // For the first case this gives parakeet-tiny-Q8_0.gguf.
        const std::string filename = id + "-" + c.quantisation + ".gguf";
        const catalog::MakerSource source{c.repository, "main", c.files, c.format, c.converter};
        std::expected<DownloadOutcome, std::string> built;
        if (c.road == Road::language_detector) {
            // Replaces the fixture's callback, which offers no detector. The lambda refers to
            // locals of this iteration, so it must not be called after the iteration ends.
            world.manager->download_config().language_detector = [&] {
                return std::optional(catalog::LanguageDetectorSpec{
                    "sonvera/" + id, "main", filename, "", {}, 0, source, "apache-2.0", c.quantisation});
            };
            built = fetch_language_detector(*world.manager, ProgressTarget{std::nullopt, id, 0}, {});
        } else {
            // The last field is true only for transcription models and goes together with the
            // number of verification events expected below.
            built = build_from_maker(
                *world.manager, MakerBuild{id, source, c.quantisation, filename, {}, c.road == Road::model},
                CancellationToken{});
        }
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(*built, DownloadOutcome::completed);

        // The maker's own files are looked for in the hub cache, apart from the converted result
        // in the models folder.
        expect_cached_as_the_hub_keeps_it(world.box.hub, c.repository, c.folder, c.files);
        const int checked = c.road == Road::model ? 1 : 0;
        EXPECT_EQ(world.app->count("model-verification-started"), checked);
        EXPECT_EQ(world.app->count("model-verification-completed"), checked);
        // The finished file must be the only entry, so no partial or intermediate file of the
        // conversion may remain.
        EXPECT_EQ(models_folder(world), std::vector<fs::path>{filename});
        // Read back from the finished file, which shows that the right converter ran and not just
        // that a file has the right name.
        EXPECT_EQ(gguf_string(world.box.models / filename, "general.architecture"), c.converter);
    }
}

} // namespace
} // namespace sonvera::models
