#pragma once
// The requests to language-model providers: the OpenAI-compatible Chat Completions format and the
// Anthropic Messages format, one non-streaming POST each, errors as texts meant for the log.

#include "llm_client/http.h"
#include "settings/records.h"
#include "json/value.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::llm_client {

inline constexpr std::string_view product_site = "https://sonvera.org";
inline constexpr std::string_view deepseek_api_host = "api.deepseek.com";

// What every call may be given beside the request itself.
struct CallOptions {
    HttpLimits limits;
    // Error bodies go into error texts whole (still without the key) only in debug mode.
    bool debug_mode = false;
};

struct ChatMessage {
    std::string role;
    std::string content;
};

struct ReasoningEffortObject {
    std::optional<std::string> effort;
    std::optional<bool> exclude;
};

struct ReasoningFields {
    std::optional<std::string> reasoning_effort;
    std::optional<ReasoningEffortObject> reasoning;
    std::optional<json::Value> thinking;
    bool any() const { return reasoning_effort || reasoning || thinking; }
};

// A fresh client with the default headers for the format and key; the key is checked as a header value.
std::expected<HttpClient, std::string> build_llm_headers(settings::PostProcessApiFormat format,
                                                         std::string_view api_key,
                                                         const HttpLimits & limits = {});

ReasoningFields reasoning_disable_fields(const settings::PostProcessProvider & provider);

json::Value serialize_chat_messages(const std::vector<ChatMessage> & messages);
std::string build_chat_request_body(std::string_view model, const std::vector<ChatMessage> & messages,
                                    const std::optional<json::Value> & json_schema,
                                    const ReasoningFields & reasoning);

// The base address: `base_url` without its trailing slashes.
std::string base_address(std::string_view base_url);

// The first choice's content; none when the provider answered without one.
std::expected<std::optional<std::string>, std::string> send_chat_completion(
    const settings::PostProcessProvider & provider, std::string_view api_key, std::string_view model,
    std::string_view user_content, const std::optional<std::string> & system_prompt,
    const std::optional<json::Value> & json_schema, bool reasoning_allowed, const CallOptions & options = {});

// The answer's text blocks joined; none when there is no text.
std::expected<std::optional<std::string>, std::string>
send_anthropic_messages(const settings::PostProcessProvider & provider, std::string_view api_key,
                        std::string_view model, std::string_view prompt, const CallOptions & options = {});

} // namespace sonvera::llm_client
