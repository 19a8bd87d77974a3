// The model commands dispatched through the command table: argument keys and types, managed state and
// the answer forms.
#include "commands/models_table/model_handlers.h"

#include "commands/models/model_commands.h"
#include "model_test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace {

namespace fs = std::filesystem;
using namespace sonvera;

// The body is JSON text for a success and for an error alike; only ok tells them apart.
struct Answered {
    bool ok = false;
    std::string body;
};

// The app stays null until world() fills it in, and the table has its model handlers only after
// install_model_commands has run.
struct World {
    models::testing::ModelSandbox box;
    std::shared_ptr<desktop::App> app;
    commands::CommandTable table = commands::CommandTable::from_descriptions();
};

// Built at the first call and then shared, so what one command changes is still there for the
// next. It is never deleted, which avoids any teardown at program exit.
World & world() {
    static World * w = [] {
        auto * made = new World;
        auto app = desktop::App::create(desktop::Context{});
        EXPECT_TRUE(app) << (app ? "" : app.error());
        made->app = *app;
        fs::create_directories(made->box.models);
        auto fake = std::make_shared<models::testing::FakeApp>(made->box.data);
        models::ModelMap map;
        models::ModelInfo m;
        m.id = "w";
        m.name = "W";
        // No such file is written, so "w" is known but not downloaded, and set_active_model has to
        // refuse it.
        m.filename = "w.bin";
        m.source = models::UrlSource{"https://example.invalid/w.bin", std::nullopt};
        map.emplace("w", m);
        // Managed under the very types that the handlers look up; without this and the control
        // below they would answer that the state isn't managed.
        made->app->manage(std::make_shared<models::ModelManager>(fake, made->box.models, std::move(map)));
        commands::TranscriptionControl control;
        // Every function is set, because calling an empty std::function throws. With no load
        // status, get_transcription_model_status answers null and is_model_loading answers true.
        control.file_transcription_active = [] { return false; };
        control.begin_load = []() -> std::expected<void, std::string> { return {}; };
        control.end_load = [] {};
        control.load_model = [](const std::string &) -> std::expected<void, std::string> { return {}; };
        control.unload_model = []() -> std::expected<void, std::string> { return {}; };
        control.model_load_status = [] { return std::optional<std::string>(); };
        made->app->manage(std::make_shared<commands::TranscriptionControl>(std::move(control)));
        commands::install_model_commands(made->table);
        return made;
    }();
    return *w;
}

// Runs a command through the table as the front end would and waits for its reply. The promise is
// shared because it can't be copied itself, while the reply's callback needs it whenever the
// answer comes, perhaps on another thread.
Answered call(std::string name, std::string args) {
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    desktop::Reply reply([promise](bool ok, std::string body, bool) {
        promise->set_value(Answered{ok, std::move(body)});
    });
    EXPECT_TRUE(world().table.invoke(desktop::Call{name, std::move(args), "main", world().app, reply}));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    return future.get();
}

TEST(ModelCommandsThroughTheTable, AnswerTheirForms) {
    // The arguments are raw JSON and the body is compared character by character, so an expected
    // error includes its JSON quotes.
    struct Case {
        std::string command, args;
        bool ok;
        std::string body;
    };
    // The cases run in this order on the one shared World. Between them they cover a wrong
    // argument type, a missing key, errors of the commands themselves and the answers null, true
    // and an empty string.
    const std::vector<Case> cases = {
        {"get_model_info", R"({"modelId":"nope"})", true, "null"},
        {"get_model_info", R"({"modelId":5})", false,
         R"("invalid args `modelId` for command `get_model_info`: invalid type: integer `5`, expected a string")"},
        {"set_active_model", "{}", false,
         R"("invalid args `modelId` for command `set_active_model`: command set_active_model missing required key modelId")"},
        {"set_active_model", R"({"modelId":"w"})", false, R"("Model not downloaded: w")"},
        {"get_current_model", "{}", true, R"("")"},
        {"get_transcription_model_status", "{}", true, "null"},
        {"is_model_loading", "{}", true, "true"},
        {"cancel_download", R"({"modelId":"w"})", true, "null"},
        {"download_model", R"({"modelId":"nope"})", false, R"("Model not found: nope")"},
        {"delete_retired_model", R"({"modelId":"w"})", false, R"("Not a retired model: w")"},
        {"rescan_local_models", "{}", true, "null"},
        {"delete_model", R"({"modelId":"w"})", true, "null"},
    };
    // The checks in the loop don't stop the test, so one wrong case doesn't hide the others.
    for (const Case & c : cases) {
        const Answered answer = call(c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args;
        EXPECT_EQ(answer.body, c.body) << c.command << " " << c.args;
    }
    // Asked after delete_model on purpose: "w" is still listed, since deleting takes away a
    // model's files and not its record. Only the start of the list is compared, which leaves the
    // remaining fields free to change.
    const Answered list = call("get_available_models", "{}");
    ASSERT_TRUE(list.ok);
    EXPECT_TRUE(list.body.starts_with(R"([{"id":"w","name":"W")")) << list.body;
}

} // namespace
