/*
 * Looks up a provider in the settings, requests its model list and reduces the JSON answer to
 * plain names. Each step that fails ends the call with a finished error text, so nothing is sent
 * for an unknown provider or a missing key. The parsed answer goes to model_names, which skips
 * entries it cannot use instead of failing.
 */
#include "llm_client/model_listing.h"

#include "llm_client/error_text.h"
#include "llm_client/log.h"
#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace sonvera::llm_client {
namespace {

// An empty text counts as blank too, since all_of holds for an empty range.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

} // namespace

// Order and duplicates are kept, and any other shape gives an empty list. For
// {"data":[{"id":"a","name":"A"},{"name":"b"},{"id":3}]} the result is "a", "b": a string id wins
// over the name, and the last entry has neither as a string.
std::vector<std::string> model_names(const json::Value & answer) {
    std::vector<std::string> names;
    if (answer.is_array()) {
        for (const auto & element : answer.as_array())
            if (element.is_string())
                names.push_back(element.as_string());
        return names;
    }
    if (!answer.is_object())
        return names;
    const json::Value * data = answer.as_object().find("data");
    if (data == nullptr || !data->is_array())
        return names;
    for (const auto & element : data->as_array()) {
        if (!element.is_object())
            continue;
        const json::Value * id = element.as_object().find("id");
        const json::Value * name = element.as_object().find("name");
        if (id != nullptr && id->is_string())
            names.push_back(id->as_string());
        else if (name != nullptr && name->is_string())
            names.push_back(name->as_string());
    }
    return names;
}

std::expected<std::vector<std::string>, std::string>
fetch_post_process_models(const settings::AppSettings & settings, std::string_view provider_id,
                          const CallOptions & options) {
    const auto & providers = settings.post_process_providers;
    auto found = std::find_if(providers.begin(), providers.end(),
                              [&](const settings::PostProcessProvider & p) { return p.id == provider_id; });
    if (found == providers.end())
        return std::unexpected(fmt::format("Provider '{}' not found", provider_id));
    // Answered with a fixed entry, before the key check and without a request.
    if (found->id == "apple_intelligence")
        return std::vector<std::string>{"Apple Intelligence"};

    const auto key_entry = settings.post_process_api_keys.find(found->id);
    const std::string api_key = key_entry == settings.post_process_api_keys.end() ? "" : key_entry->second;
    // Only the "custom" provider may be asked without a key.
    if (blank(api_key) && found->id != "custom")
        return std::unexpected(fmt::format(
            "API key is required for {}. Please add an API key to list available models.", found->label));

    const std::string url = base_address(found->base_url) + "/models";
    llm_log().debug("Fetching models from: {}", display_url_for_log(url));
    auto client = build_llm_headers(found->api_format, api_key, options.limits);
    if (!client)
        return std::unexpected(client.error());
    auto response = http_get(*client, url);
    if (!response)
        return std::unexpected(format_http_error_chain("Failed to fetch models", response.error()));
    llm_log().debug("Model list response received with status {} over {} from {}",
                    status_text(response->status), response->version,
                    display_url_for_log(response->final_url));
    // http_get reports success for any status it ends on, so refusals such as 401 have to be
    // caught here.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(
            fmt::format("Model list request failed ({}): {}", status_text(response->status),
                        error_body_for_log(body_text(*response), api_key, options.debug_mode)));
    auto parsed = json::parse(response->body);
    if (!parsed) {
        // No URL is set, so the text carries only the decode kind and the description.
        HttpError error;
        error.decode = true;
        error.description = "error decoding response body";
        return std::unexpected(format_http_error_chain("Failed to parse model list response", error));
    }
    return model_names(*parsed);
}

} // namespace sonvera::llm_client
