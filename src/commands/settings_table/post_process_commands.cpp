// The post-processing page's commands: providers, their keys and models, prompts, and the switch.
#include "commands/settings_table/arguments.h"
#include "commands/settings_table/handler_support.h"
#include "commands/settings_table/setting_commands.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <algorithm>

namespace sonvera::commands {
namespace {

using settings::AppSettings;
using settings::LLMPrompt;
using settings::PostProcessProvider;

// Key of the shortcut in the settings' bindings map that change_enabled looks up. A map without
// this entry still lets the switch be stored, but then no shortcut is registered or unregistered.
constexpr std::string_view post_process_binding = "transcribe_with_post_process";

// The pointer leads into s.post_process_providers itself, so a caller can edit the record in
// place. It holds only while s lives and its provider list is not resized.
std::expected<PostProcessProvider *, std::string> find_provider(AppSettings & s, const std::string & id) {
    auto found = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                              [&](const PostProcessProvider & p) { return p.id == id; });
    if (found == s.post_process_providers.end())
        return std::unexpected(fmt::format("Provider '{}' not found", id));
    return &*found;
}

bool has_prompt(const AppSettings & s, std::string_view id) {
    return std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                       [&](const LLMPrompt & p) { return p.id == id; });
}

std::string prompt_not_found(std::string_view id) {
    return fmt::format("Prompt with id '{}' not found", id);
}

// A provider command whose change cannot fail once the provider exists.
Answer change_provider(const Invocation & call, const std::string & provider_id,
                       std::function<void(AppSettings &, PostProcessProvider &)> set) {
    SONVERA_TRY(context, setting_context(call));
    // The provider is looked up inside the update, on the very settings being changed, so set runs
    // only on a record that exists there. The callbacks passed in hold references to their
    // callers' locals and must not be kept beyond this call.
    return store_setting(*context, [&](AppSettings & s) -> std::expected<void, std::string> {
        // SONVERA_TRY leaves a wrapper around find_provider's pointer, hence the double
        // dereference below: the first star gives the pointer, the second the record.
        SONVERA_TRY(provider, find_provider(s, provider_id));
        set(s, **provider);
        return {};
    });
}

Answer set_provider(const Invocation & call) {
    SONVERA_TRY(id, args::string(call, "providerId"));
    return change_provider(call, *id,
                           [&](AppSettings & s, PostProcessProvider &) { s.post_process_provider_id = *id; });
}

// No answer or error text carries the key. The keyring may wait for the user to unlock it, so the
// command runs off the main thread and the keyring is visited before, not under, the settings lock.
Answer change_api_key(const Invocation & call) {
    SONVERA_TRY(id, args::string(call, "providerId"));
    SONVERA_TRY(key, args::string(call, "apiKey"));
    SONVERA_TRY(context, setting_context(call));
    auto current = settings::get_settings(*context->env);
    if (!current)
        return std::unexpected(error_answer(current.error()));
    // Checked ahead of the keyring so that an unknown provider id is refused before an entry is
    // written or removed under that id. change_provider looks the provider up again, because the
    // settings may change while the keyring is being visited.
    if (auto provider = find_provider(*current, *id); !provider)
        return std::unexpected(error_answer(provider.error()));
    // Without a keyring this step is skipped and the command goes straight to the settings update.
    if (auto * secrets = context->env->secrets) {
        // An empty key means removal: "" takes the provider's keyring entry away, any other text
        // replaces it. A failure of either returns before the settings are touched, so the
        // settings do not record a key the keyring refused.
        auto kept = key->empty() ? secrets->remove(*id) : secrets->put(*id, *key);
        if (!kept)
            return std::unexpected(error_answer(kept.error()));
    }
    return change_provider(
        call, *id, [&](AppSettings & s, PostProcessProvider &) { s.post_process_api_keys[*id] = *key; });
}

Answer change_model(const Invocation & call) {
    SONVERA_TRY(id, args::string(call, "providerId"));
    SONVERA_TRY(model, args::string(call, "model"));
    // Models are kept per provider id, so switching to another provider and back finds the model
    // chosen earlier for each.
    return change_provider(
        call, *id, [&](AppSettings & s, PostProcessProvider &) { s.post_process_models[*id] = *model; });
}

// Only the custom provider's address and format are the user's to choose.
Answer change_custom_provider(const Invocation & call, const std::string & provider_id,
                              std::string_view refusal, std::function<void(PostProcessProvider &)> set) {
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context, [&](AppSettings & s) -> std::expected<void, std::string> {
        SONVERA_TRY(provider, find_provider(s, provider_id));
        // The lookup comes first, so an unknown id is answered with "not found" and only an
        // existing provider other than "custom" gets the refusal. The refusal text arrives as a
        // parameter, which is why fmt needs fmt::runtime; it must hold no more than one
        // placeholder, filled with the provider's label.
        if ((*provider)->id != "custom")
            return std::unexpected(fmt::format(fmt::runtime(refusal), (*provider)->label));
        set(**provider);
        return {};
    });
}

Answer change_base_url(const Invocation & call) {
    SONVERA_TRY(id, args::string(call, "providerId"));
    SONVERA_TRY(url, args::string(call, "baseUrl"));
    return change_custom_provider(call, *id, "Provider '{}' does not allow editing the base URL",
                                  [&](PostProcessProvider & p) { p.base_url = *url; });
}

Answer change_api_format(const Invocation & call) {
    SONVERA_TRY(id, args::string(call, "providerId"));
    SONVERA_TRY(format, args::enumeration<settings::PostProcessApiFormat>(call, "apiFormat"));
    return change_custom_provider(call, *id, "Provider '{}' does not allow changing the API format",
                                  [&](PostProcessProvider & p) { p.api_format = *format; });
}

// "prompt_" and the creation time in milliseconds; a later millisecond when that one is taken, so two
// prompts added within one millisecond keep apart.
std::string new_prompt_id(const AppSettings & s, std::uint64_t now_ms) {
    // With "prompt_5000" and "prompt_5001" taken and now_ms at 5000, the third pass returns
    // "prompt_5002". The loop ends because the list of prompts is finite.
    for (;; ++now_ms) {
        std::string id = "prompt_" + std::to_string(now_ms);
        if (!has_prompt(s, id))
            return id;
    }
}

Answer add_prompt(const Invocation & call) {
    SONVERA_TRY(name, args::string(call, "name"));
    SONVERA_TRY(text, args::string(call, "prompt"));
    SONVERA_TRY(context, setting_context(call));
    // Declared outside the update so that the answer can give back the generated id, which the
    // caller has no other way to learn from this command.
    LLMPrompt added;
    auto stored = store_setting(*context, always([&](AppSettings & s) {
        // The id is picked inside the update, against the same list the prompt is then appended
        // to. Picked earlier, it could be taken by another addition before the append. The braces
        // fill id, name and prompt by position.
        added = {new_prompt_id(s, context->services->now_ms()), *name, *text};
        s.post_process_prompts.push_back(added);
    }));
    // A failed write returns its own error here, so no answer describes a prompt that was not
    // stored.
    if (!stored)
        return stored;
    json::Value answer = json::Value::object({{"id", json::Value::string(added.id)},
                                              {"name", json::Value::string(added.name)},
                                              {"prompt", json::Value::string(added.prompt)}});
    auto text_answer = json::write(answer);
    if (!text_answer)
        return std::unexpected(error_answer(text_answer.error().message));
    return std::move(*text_answer);
}

Answer update_prompt(const Invocation & call) {
    SONVERA_TRY(id, args::string(call, "id"));
    SONVERA_TRY(name, args::string(call, "name"));
    SONVERA_TRY(text, args::string(call, "prompt"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context, [&](AppSettings & s) -> std::expected<void, std::string> {
        auto found = std::find_if(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                                  [&](const LLMPrompt & p) { return p.id == *id; });
        if (found == s.post_process_prompts.end())
            return std::unexpected(prompt_not_found(*id));
        // Name and text change in place while the id and the position in the list stay, so a
        // selection pointing at this prompt remains valid.
        found->name = *name;
        found->prompt = *text;
        return {};
    });
}

Answer delete_prompt(const Invocation & call) {
    SONVERA_TRY(id, args::string(call, "id"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context, [&](AppSettings & s) -> std::expected<void, std::string> {
        auto & prompts = s.post_process_prompts;
        // This test precedes the search: with a single prompt left, even an unknown id is answered
        // with "Cannot delete the last prompt".
        if (prompts.size() < 2)
            return std::unexpected(std::string("Cannot delete the last prompt"));
        // Removes all entries with this id and returns how many went; zero means the id was
        // unknown.
        const auto removed = std::erase_if(prompts, [&](const LLMPrompt & p) { return p.id == *id; });
        if (removed == 0)
            return std::unexpected(prompt_not_found(*id));
        // A deleted selection moves to the first remaining prompt: with A, B and C stored and A
        // selected, deleting A selects B, while deleting C leaves A selected. The empty case
        // arises when every entry shared the deleted id, since two such entries pass the size test
        // above.
        if (s.post_process_selected_prompt_id == *id)
            s.post_process_selected_prompt_id =
                prompts.empty() ? std::nullopt : std::optional<std::string>(prompts.front().id);
        return {};
    });
}

Answer select_prompt(const Invocation & call) {
    SONVERA_TRY(id, args::string(call, "id"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context, [&](AppSettings & s) -> std::expected<void, std::string> {
        // Refusing unknown ids keeps the stored selection pointing at a prompt that exists.
        if (!has_prompt(s, *id))
            return std::unexpected(prompt_not_found(*id));
        s.post_process_selected_prompt_id = *id;
        return {};
    });
}

// The post-processing binding follows the switch with the back end in force after the write.
Answer change_enabled(const Invocation & call) {
    SONVERA_TRY(enabled, args::boolean(call, "enabled"));
    SONVERA_TRY(context, setting_context(call));
    // Carries the binding from the update to the step after the write. It is a copy, so it does
    // not depend on the settings object the update worked on, and it stays empty when the map has
    // no such binding.
    std::optional<settings::ShortcutBinding> binding;
    const bool on = *enabled;
    return store_setting(
        *context, always([&](AppSettings & s) {
            s.post_process_enabled = on;
            if (auto found = s.bindings.find(std::string(post_process_binding)); found != s.bindings.end())
                binding = found->second;
        }),
        [&] {
            const auto & services = *context->services;
            if (binding) {
                // The settings are read afresh to learn the keyboard implementation. If that read
                // fails, the shortcut is left as it was, and the reconciliation below still runs.
                if (auto current = settings::get_settings(*context->env)) {
                    if (on)
                        services.register_shortcut(*binding, current->keyboard_implementation);
                    else
                        services.unregister_shortcut(*binding, current->keyboard_implementation);
                }
            }
            // Runs for both positions of the switch and also without a binding, after any
            // registration change so that it sees the result.
            services.reconcile_secure_input_fallback();
        });
}

} // namespace

// The strings are the names callers use, so renaming one breaks its callers. The handlers are free
// functions without state of their own; each takes what it needs from the invocation.
void install_post_process_commands(CommandTable & table) {
    table.set_handler("set_post_process_provider", set_provider);
    table.set_handler("change_post_process_base_url_setting", change_base_url);
    table.set_handler("change_post_process_api_format_setting", change_api_format);
    table.set_handler("change_post_process_api_key_setting", change_api_key);
    table.set_handler("change_post_process_model_setting", change_model);
    table.set_handler("add_post_process_prompt", add_prompt);
    table.set_handler("update_post_process_prompt", update_prompt);
    table.set_handler("delete_post_process_prompt", delete_prompt);
    table.set_handler("set_post_process_selected_prompt", select_prompt);
    table.set_handler("change_post_process_enabled_setting", change_enabled);
}

} // namespace sonvera::commands
