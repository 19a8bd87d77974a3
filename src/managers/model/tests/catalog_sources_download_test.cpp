// Every model of the built-in catalog that names its maker's checkpoint, on the application's own road:
// its converter's committed fixture served under the source row's own file names at the row's repository
// and revision, fetched by the download manager, converted, and loaded by the worker where it is a
// transcription model. A converter without a fixture fails the test by name, so each family that gains a
// converter is covered by the same table.
#include "application_worker.h"
#include "catalog/catalog.h"
#include "maker_fixture.h"
#include "managers/model/catalog_model_info.h"
#include "managers/model/model_downloads.h"

#include <map>
#include <optional>

namespace sonvera::models {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::json;

const fs::path convert_fixtures = SONVERA_CONVERT_FIXTURES;

// A converter's fixture folder for a layout: src/model_convert/tests/fixtures/<converter>/source, except
// where one converter reads several layouts, or where the fixture is sharded and makers publish one file.
fs::path fixture_folder(const catalog::MakerSource & source) {
    static const std::map<std::pair<std::string, std::string>, fs::path> named = {
        {{"whisper", "transformers"}, maker_fixture},
        {{"parakeet", "transformers"}, convert_fixtures / "parakeet_tdt" / "source"},
        {{"parakeet", "nemo"}, convert_fixtures / "parakeet_nemo_tdt" / "source"},
        {{"canary", "nemo"}, convert_fixtures / "canary_nemo" / "source"},
        {{"qwen3_asr", "qwen-asr"}, convert_fixtures / "qwen3_asr_package" / "source"},
    };
    const auto it = named.find({source.converter, source.format});
    return it != named.end() ? it->second : convert_fixtures / source.converter / "source";
}

// The fixture file served under each of the source's names: the one of that name, or for a `.nemo` or a
// SentencePiece `.bpe.model` the folder's one file of that kind. An error names what is missing.
std::expected<std::vector<std::pair<std::string, fs::path>>, std::string>
fixture_files(const catalog::MakerSource & source) {
    const fs::path folder = fixture_folder(source);
    if (!fs::is_directory(folder))
        return std::unexpected("converter " + source.converter + " has no fixture for the " + source.format +
                               " layout (" + folder.string() + ")");
    const auto one_of_kind = [&](std::string_view kind) -> std::optional<fs::path> {
        std::vector<fs::path> found;
        for (const auto & entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().ends_with(kind))
                found.push_back(entry.path());
        return found.size() == 1 ? std::optional(found.front()) : std::nullopt;
    };
    std::vector<std::pair<std::string, fs::path>> out;
    for (const std::string & file : source.files) {
        std::optional<fs::path> stand_in;
        if (fs::exists(folder / file))
            out.emplace_back(file, folder / file);
        else if (file.ends_with(".nemo") && (stand_in = one_of_kind(".nemo")))
            out.emplace_back(file, *stand_in);
        else if (file.ends_with(".bpe.model") && (stand_in = one_of_kind(".bpe.model")))
            out.emplace_back(file, *stand_in);
        else
            return std::unexpected("the fixture of converter " + source.converter + " has no " + file);
    }
    return out;
}

bool is_commit(const std::string & revision) {
    return revision.size() == 40 && revision.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CatalogSources, EveryModelWithASourceIsFetchedConvertedAndLoaded) {
    std::vector<const catalog::CatalogModel *> sourced;
    json repos = json::object();
    for (const catalog::CatalogModel & model : catalog::catalog().models) {
        if (!model.source)
            continue;
        auto files = fixture_files(*model.source);
        if (!files) {
            ADD_FAILURE() << model.id << ": " << files.error();
            continue;
        }
        json scenario = hub_scenario(maker_repo_files(model.source->repository, *files));
        // The hub answers with the commit the row pins, as the maker's hub does.
        for (auto & [name, repo] : scenario["repos"].items())
            if (is_commit(model.source->revision))
                repo["commit"] = model.source->revision;
        repos.update(scenario["repos"]);
        sourced.push_back(&model);
    }
    ASSERT_FALSE(sourced.empty());

    DownloadWorld world(json{{"repos", repos}});
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    for (const catalog::CatalogModel * model : sourced) {
        SCOPED_TRACE(model->id);
        const catalog::CatalogFile * file = catalog::catalog_default_file(*model);
        ASSERT_NE(file, nullptr);
        if (model->role == "asr") {
            const auto & entries = catalog::build_catalog_asr_entries();
            const auto entry = std::ranges::find(entries, model->repository + "/" + file->filename,
                                                 &catalog::CatalogEntry::id);
            ASSERT_NE(entry, entries.end());
            const ModelInfo record = model_info_from_catalog_entry(*entry, default_quant_file(*entry), {});
            world.manager->with_registry([&](ModelMap & m) { m.emplace(record.id, record); });
            const int checks = world.app->count("model-verification-completed");
            auto downloaded = run_model_download(*world.manager, record.id);
            ASSERT_TRUE(downloaded) << downloaded.error().message;
            EXPECT_EQ(world.app->count("model-verification-completed"), checks + 1);
        } else if (model->role == "langid") {
            world.manager->download_config().language_detector = [] {
                return catalog::catalog_language_detector();
            };
            auto fetched =
                fetch_language_detector(*world.manager, ProgressTarget{std::nullopt, model->id, 0}, {});
            ASSERT_TRUE(fetched) << fetched.error();
            EXPECT_EQ(*fetched, DownloadOutcome::completed);
        } else {
            // The worker loads no diarizer on its own: the file is made and read back.
            const MakerBuild build{model->id, *model->source, model->quant, file->filename, {}, false};
            auto built = build_from_maker(*world.manager, build, CancellationToken{});
            ASSERT_TRUE(built) << built.error();
            EXPECT_EQ(*built, DownloadOutcome::completed);
        }
        EXPECT_EQ(gguf_string(world.box.models / file->filename, "general.architecture"),
                  model->source->converter);
    }
}

} // namespace
} // namespace sonvera::models
