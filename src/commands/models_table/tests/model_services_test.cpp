// The model services as the interactive application builds them, driven through the command table:
// the real catalog, a real settings store, the real Moonshine tiny model fetched from the scripted hub
// (checked against the hub's and the catalog's digests) and loaded by a real worker process.
#include "commands/models_table/model_handlers.h"
#include "commands/models_table/model_services.h"

#include "download_test_support.h"
#include "model_test_support.h"
#include "settings/store.h"

#include <gtest/gtest.h>

#include <future>

namespace {

namespace fs = std::filesystem;
using namespace sonvera;
using nlohmann::json;

const std::string tiny_id = "sonvera/moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf";

fs::path cached_model() {
    const char * cache = std::getenv("SONVERA_CACHE");
    const fs::path root = cache && *cache ? fs::path(cache) : fs::path(SONVERA_MODEL_CACHE);
    return root / "models" / "gguf" / "moonshine-tiny-Q8_0.gguf";
}

struct Answered {
    bool ok = false;
    std::string body;
};

TEST(ModelServices, DownloadSelectLoadAndDeleteTheRealModel) {
    const fs::path model = cached_model();
    ASSERT_TRUE(fs::exists(model)) << model << " is missing: run scripts/setup";
    models::testing::FakeHub hub(
        json{{"repos",
              {{"sonvera/moonshine-tiny-gguf",
                {{"commit", "fedcba9876543210fedcba9876543210fedcba98"},
                 {"files", {{"moonshine-tiny-Q8_0.gguf", {{"path", model.string()}}}}}}}}}});
    models::testing::ModelSandbox box;
    models::testing::ScopedEnv endpoint("HF_ENDPOINT", hub.hub_url());
    models::testing::write_file(box.hf_home / "token", "hf_test_token\n");

    auto created = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    settings::MemorySecretStore secrets;
    auto env = std::make_shared<settings::SettingsEnvironment>();
    env->store_path = settings::settings_store_path(box.data, std::nullopt);
    env->secrets = &secrets;
    env->system_languages = {"en-US"};
    app->manage(env);
    engine_supervisor::EngineConfig engine;
    engine.launch.program = SONVERA_EXECUTABLE;
    engine.identity = std::nullopt;
    ASSERT_TRUE(commands::manage_model_services(app, box.data, std::move(engine)));
    auto table = commands::CommandTable::from_descriptions();
    commands::install_model_commands(table);

    const auto call = [&](std::string name, json args) {
        auto promise = std::make_shared<std::promise<Answered>>();
        auto future = promise->get_future();
        desktop::Reply reply([promise](bool ok, std::string body, bool) {
            promise->set_value(Answered{ok, std::move(body)});
        });
        EXPECT_TRUE(table.invoke(desktop::Call{name, args.dump(), "main", app, reply}));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << name;
        return future.get();
    };
    const auto record = [&] { return json::parse(call("get_model_info", {{"modelId", tiny_id}}).body); };

    EXPECT_FALSE(record()["is_downloaded"].get<bool>());
    EXPECT_EQ(call("set_active_model", {{"modelId", tiny_id}}).body,
              "\"Model not downloaded: " + tiny_id + "\"");

    const Answered downloaded = call("download_model", {{"modelId", tiny_id}});
    ASSERT_TRUE(downloaded.ok) << downloaded.body;
    EXPECT_TRUE(record()["is_downloaded"].get<bool>());
    EXPECT_FALSE(record()["is_downloading"].get<bool>());
    for (const json & entry : hub.log()) {
        if (entry["server"] == "hub")
            EXPECT_EQ(entry["authorization"], "Bearer hf_test_token");
        else
            EXPECT_TRUE(entry["authorization"].is_null()) << entry.dump();
    }

    const Answered selected = call("set_active_model", {{"modelId", tiny_id}});
    ASSERT_TRUE(selected.ok) << selected.body;
    EXPECT_EQ(call("get_current_model", json::object()).body, "\"" + tiny_id + "\"");
    EXPECT_EQ(call("get_transcription_model_status", json::object()).body, "\"" + tiny_id + "\"");
    EXPECT_EQ(call("is_model_loading", json::object()).body, "false");

    ASSERT_TRUE(call("delete_model", {{"modelId", tiny_id}}).ok);
    EXPECT_FALSE(record()["is_downloaded"].get<bool>());
    EXPECT_EQ(call("get_current_model", json::object()).body, "\"\"");
    EXPECT_EQ(call("get_transcription_model_status", json::object()).body, "null");
    EXPECT_FALSE(fs::exists(box.hub / "models--sonvera--moonshine-tiny-gguf" / "blobs" /
                            "f3eb7423f6f452d974ce313cc37e31e910401a1499450a764ecb2b42e989ab45"));
}

} // namespace
