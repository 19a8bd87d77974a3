/*
 * Both handlers answer with ready JSON text. A model listing runs from the stored settings through
 * the provider client to an array of names, and the first step that fails ends it with a
 * rejection; the availability check is a bare true or false with no failure path. Neither handler
 * writes a setting.
 */
#include "commands/post_process_table/post_process_model_commands.h"

#include "apple_intelligence.h"
#include "commands/settings_table/arguments.h"
#include "commands/settings_table/handler_support.h"
#include "llm_client/model_listing.h"
#include "json/writer.h"

namespace sonvera::commands {
namespace {

Answer fetch_models(const Invocation & call) {
    SONVERA_TRY(provider_id, args::string(call, "providerId"));
    SONVERA_TRY(env, managed<settings::SettingsEnvironment>(call, "settings"));
    auto loaded = settings::get_settings(**env);
    if (!loaded)
        return std::unexpected(error_answer(loaded.error()));
    llm_client::CallOptions options;
    options.debug_mode = loaded->debug_mode;
    auto names = llm_client::fetch_post_process_models(*loaded, *provider_id, options);
    if (!names)
        return std::unexpected(error_answer(names.error()));
    json::Array list;
    // The names keep the order the client returned; with no names the answer is an empty array,
    // not a rejection.
    for (auto & name : *names)
        list.push_back(json::Value::string(std::move(name)));
    auto text = json::write(json::Value::array(std::move(list)));
    if (!text)
        return std::unexpected(error_answer(text.error().message));
    return std::move(*text);
}

Answer apple_intelligence_available(const Invocation &) {
    // Only a result of exactly 1 means available.
    return std::string(is_apple_intelligence_available() == 1 ? "true" : "false");
}

} // namespace

void install_post_process_model_commands(CommandTable & table) {
    table.set_handler("fetch_post_process_models", fetch_models);
    table.set_handler("check_apple_intelligence_available", apple_intelligence_available);
}

} // namespace sonvera::commands
