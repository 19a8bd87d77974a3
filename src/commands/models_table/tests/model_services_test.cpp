// The model services as the interactive application builds them, driven through the command table:
// the real catalog, a real settings store, the catalog's Whisper Tiny EN made from its maker's checkpoint
// on the scripted hub (a tiny random-weight one, each file checked against the hub's digest), converted,
// and loaded by a real worker process.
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

const std::string tiny_id = "sonvera/whisper-tiny.en-gguf/whisper-tiny.en-Q8_0.gguf";
const fs::path maker_checkpoint = SONVERA_MAKER_FIXTURE;

// The maker's repository at the commit the catalog pins: the JSON files kept in git, the weights in
// large-file storage.
json maker_repository() {
    json files = json::object();
    for (const char * name :
         {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"}) {
        files[name] = {{"path", (maker_checkpoint / name).string()}};
        if (std::string_view(name).ends_with(".json"))
            files[name]["git_blob"] = true;
    }
    return json{{"repos",
                 {{"openai/whisper-tiny.en",
                   {{"commit", "60c8e2222f9c090f473c11c73926baf0a56ed3f9"}, {"files", files}}}}}};
}

struct Answered {
    bool ok = false;
    std::string body;
};

TEST(ModelServices, DownloadSelectLoadAndDeleteACatalogModel) {
    models::testing::FakeHub hub(maker_repository());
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
    EXPECT_TRUE(fs::exists(box.models / "whisper-tiny.en-Q8_0.gguf"));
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
    // Our file goes; the maker's checkpoint stays in the shared hub cache for other tools and quantisations.
    EXPECT_FALSE(fs::exists(box.models / "whisper-tiny.en-Q8_0.gguf"));
    EXPECT_TRUE(fs::exists(box.hub / "models--openai--whisper-tiny.en" / "snapshots" /
                           "60c8e2222f9c090f473c11c73926baf0a56ed3f9" / "model.safetensors"));
}

} // namespace
