#pragma once
// The model names a provider's "/models" endpoint publishes, for the post-processing page's model list.

#include "llm_client/chat_client.h"
#include "settings/records.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::llm_client {

std::expected<std::vector<std::string>, std::string>
fetch_post_process_models(const settings::AppSettings & settings, std::string_view provider_id,
                          const CallOptions & options = {});

// The names in a models answer: "data" objects' "id" (or else "name"), or a bare array's strings.
std::vector<std::string> model_names(const json::Value & answer);

} // namespace sonvera::llm_client
