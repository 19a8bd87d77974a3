/*
 * Builds the JSON requests for two provider formats, posts them and turns the answers into plain
 * text. Both send functions follow the same path: build the headers, build the body, post, check
 * the status, parse strictly, then refuse a truncated answer. A failure at any step comes back as
 * an error text, while a well-formed answer without text comes back as an empty optional. The chat
 * path may post twice, because some endpoints refuse the fields that switch reasoning off; a
 * process-wide set remembers those endpoints and is the only state shared between calls.
 */
#include "llm_client/chat_client.h"

#include "llm_client/error_text.h"
#include "llm_client/log.h"
#include "llm_client/utf8.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

namespace sonvera::llm_client {
namespace {

using settings::PostProcessApiFormat;
using settings::PostProcessProvider;

// Sent as the output limit of each Anthropic request, and quoted in the error when an answer
// reaches it, so the two cannot drift apart.
constexpr std::uint32_t anthropic_max_tokens = 4096;

// Endpoints ("base|model") that refused the reasoning fields once; they are not sent there again.
struct RejectedEndpoints {
    // Guards `keys`. It is held for a single lookup or insert and not across a request, so a slow
    // provider does not block other calls.
    std::mutex lock;
    std::set<std::string> keys;
};
// Created on first use, which C++ makes thread-safe, and kept until the process ends; after a
// restart each endpoint is tried with the reasoning fields again.
RejectedEndpoints & reasoning_rejected_endpoints() {
    static RejectedEndpoints endpoints;
    return endpoints;
}

// Refuses control characters except tab, since a line break inside a value would end the header
// early. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
// count as below 32, while as 195 it passes. An empty value passes too.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 32 && b != '\t') || b == 127;
    });
}

bool success(long status) {
    return status >= 200 && status <= 299;
}

// The final address can differ from the requested one after redirects; it is logged without
// credentials and query.
void log_response(std::string_view what, const HttpResponse & response) {
    llm_log().debug("{} received with status {} over {} from {}", what, status_text(response.status),
                    response.version, display_url_for_log(response.final_url));
}

// Sets no address and no causes, so format_http_error_chain falls back to the description: "Failed
// to parse API response (kind: decode): error decoding response body".
HttpError decode_error(std::string description) {
    HttpError error;
    error.decode = true;
    error.description = std::move(description);
    return error;
}

// This text is returned to the caller, not just logged, so the body must go through
// error_body_for_log, which takes out the key and shortens it outside debug mode.
std::string status_error(const HttpResponse & response, std::string_view api_key,
                         const CallOptions & options) {
    return fmt::format("API request failed with status {}: {}", status_text(response.status),
                       error_body_for_log(body_text(response), api_key, options.debug_mode));
}

// An object answer whose own members do not repeat.
std::expected<json::Value, HttpError> read_object(const std::string & body,
                                                  std::span<const std::string_view> fields) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object() || !json::refuse_repeated_fields(parsed->as_object(), fields))
        return std::unexpected(decode_error("error decoding response body"));
    // Moved out to the caller, who must keep the value alive as long as it uses pointers found
    // inside it.
    return std::move(*parsed);
}

// An absent or null member reads as none; anything but a string is a decode error.
std::expected<std::optional<std::string>, HttpError> optional_string(const json::Object & object,
                                                                     std::string_view name) {
    const json::Value * value = object.find(name);
    if (value == nullptr || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return std::unexpected(decode_error("error decoding response body"));
    return std::optional<std::string>(value->as_string());
}

// `has_choice` tells an empty "choices" array from a first choice whose content is null. Both end
// as no text, but only a real choice has a finish reason to check.
struct ChatAnswer {
    bool has_choice = false;
    std::optional<std::string> finish_reason;
    std::optional<std::string> content;
};

std::expected<ChatAnswer, HttpError> parse_chat_answer(const std::string & body) {
    static constexpr std::array<std::string_view, 1> top{"choices"};
    // `choices`, `choice` and `message` below all point into `parsed`, so it has to outlive them.
    auto parsed = read_object(body, top);
    if (!parsed)
        return std::unexpected(parsed.error());
    const json::Value * choices = parsed->as_object().find("choices");
    if (choices == nullptr || !choices->is_array())
        return std::unexpected(decode_error("error decoding response body"));
    ChatAnswer answer;
    // Every choice must have the answer's shape, though only the first is used.
    for (std::size_t i = 0; i < choices->as_array().size(); ++i) {
        const json::Value & choice = choices->as_array()[i];
        static constexpr std::array<std::string_view, 2> choice_fields{"message", "finish_reason"};
        static constexpr std::array<std::string_view, 1> message_fields{"content"};
        if (!choice.is_object() || !json::refuse_repeated_fields(choice.as_object(), choice_fields))
            return std::unexpected(decode_error("error decoding response body"));
        const json::Value * message = choice.as_object().find("message");
        if (message == nullptr || !message->is_object() ||
            !json::refuse_repeated_fields(message->as_object(), message_fields))
            return std::unexpected(decode_error("error decoding response body"));
        auto finish = optional_string(choice.as_object(), "finish_reason");
        auto content = optional_string(message->as_object(), "content");
        if (!finish)
            return std::unexpected(finish.error());
        if (!content)
            return std::unexpected(content.error());
        // Later choices are checked and dropped: a good first choice followed by one without
        // "message" still makes the whole answer a decode error.
        if (i == 0)
            answer = {true, std::move(*finish), std::move(*content)};
    }
    return answer;
}

// `text` stays empty when no text block came, which send_anthropic_messages reports as no answer.
struct AnthropicAnswer {
    std::optional<std::string> stop_reason;
    std::string text;
};

std::expected<AnthropicAnswer, HttpError> parse_anthropic_answer(const std::string & body) {
    static constexpr std::array<std::string_view, 2> top{"content", "stop_reason"};
    auto parsed = read_object(body, top);
    if (!parsed)
        return std::unexpected(parsed.error());
    const json::Value * content = parsed->as_object().find("content");
    if (content == nullptr || !content->is_array())
        return std::unexpected(decode_error("error decoding response body"));
    AnthropicAnswer answer;
    auto stop = optional_string(parsed->as_object(), "stop_reason");
    if (!stop)
        return std::unexpected(stop.error());
    answer.stop_reason = std::move(*stop);
    for (const json::Value & block : content->as_array()) {
        static constexpr std::array<std::string_view, 2> block_fields{"type", "text"};
        if (!block.is_object() || !json::refuse_repeated_fields(block.as_object(), block_fields))
            return std::unexpected(decode_error("error decoding response body"));
        const json::Value * type = block.as_object().find("type");
        if (type == nullptr || !type->is_string())
            return std::unexpected(decode_error("error decoding response body"));
        // Blocks of other types are skipped before "text" is looked up, because they need not have
        // that member. They must still be objects with a string "type".
        if (type->as_string() != "text")
            continue;
        const json::Value * text = block.as_object().find("text");
        if (text == nullptr || !text->is_string())
            return std::unexpected(decode_error("error decoding response body"));
        // Blocks are joined without a separator: "Hel", a block of another type, then "lo" give
        // "Hello".
        answer.text += text->as_string();
    }
    return answer;
}

} // namespace

// Callers append a path that starts with a slash, so "host/v1//" must become "host/v1" first. An
// address made only of slashes becomes empty.
std::string base_address(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    return std::string(base_url);
}

std::expected<HttpClient, std::string>
build_llm_headers(PostProcessApiFormat format, std::string_view api_key, const HttpLimits & limits) {
    HttpClient client;
    client.limits = limits;
    client.headers = {{"Content-Type", "application/json", false},
                      {"Referer", std::string(product_site), false},
                      {"User-Agent", fmt::format("Sonvera/1.0 (+{})", product_site), false},
                      {"X-Title", "Sonvera", false}};
    // No key is not an error: the request goes out without authentication, which suits servers
    // that ask for none.
    if (api_key.empty())
        return client;
    // The two formats carry the key differently: bare in "x-api-key", or after "Bearer " in
    // "Authorization". The error texts do not repeat the key.
    if (format == PostProcessApiFormat::anthropic) {
        if (!valid_header_value(api_key))
            return std::unexpected(std::string("Invalid API key header value: failed to parse header value"));
        client.headers.push_back({"x-api-key", std::string(api_key), true});
        client.headers.push_back({"anthropic-version", "2023-06-01", true});
    } else {
        std::string bearer = "Bearer " + std::string(api_key);
        if (!valid_header_value(bearer))
            return std::unexpected(
                std::string("Invalid authorization header value: failed to parse header value"));
        client.headers.push_back({"Authorization", std::move(bearer), true});
    }
    return client;
}

// Sets exactly one of the three fields, as providers understand different ones. The address is
// tested before the id, so a provider with the id "openrouter" whose address contains the DeepSeek
// host gets `thinking`. Host names ignore case but find() does not, hence the lowered copy.
ReasoningFields reasoning_disable_fields(const PostProcessProvider & provider) {
    std::string lowered = provider.base_url;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ReasoningFields fields;
    if (lowered.find(deepseek_api_host) != std::string::npos)
        fields.thinking = json::Value::object({{"type", json::Value::string("disabled")}});
    else if (provider.id == "openrouter")
        fields.reasoning = ReasoningEffortObject{"none", true};
    else
        fields.reasoning_effort = "none";
    return fields;
}

// Content is made valid UTF-8 because the JSON writer would fail on broken bytes. The role goes in
// as it is, so callers must pass valid text; the senders here use only "system" and "user".
json::Value serialize_chat_messages(const std::vector<ChatMessage> & messages) {
    json::Array array;
    for (const auto & message : messages)
        array.push_back(json::Value::object({{"role", json::Value::string(message.role)},
                                             {"content", json::Value::string(utf8_lossy(message.content))}}));
    return json::Value::array(std::move(array));
}

// Optional parts are added only when set, so with empty `reasoning` the body has no reasoning
// member at all; the retry in send_chat_completion relies on this. An effort of "none" adds just
// "reasoning_effort":"none" after the fixed members.
std::string build_chat_request_body(std::string_view model, const std::vector<ChatMessage> & messages,
                                    const std::optional<json::Value> & json_schema,
                                    const ReasoningFields & reasoning) {
    json::Object body{{"model", json::Value::string(utf8_lossy(model))},
                      {"messages", serialize_chat_messages(messages)},
                      {"stream", json::Value::boolean(false)}};
    if (json_schema)
        body.add(
            "response_format",
            json::Value::object(
                {{"type", json::Value::string("json_schema")},
                 {"json_schema", json::Value::object({{"name", json::Value::string("transcription_output")},
                                                      {"strict", json::Value::boolean(true)},
                                                      {"schema", *json_schema}})}}));
    if (reasoning.reasoning_effort)
        body.add("reasoning_effort", json::Value::string(*reasoning.reasoning_effort));
    // The effort object is nested: "none" and true become
    // "reasoning":{"effort":"none","exclude":true}.
    if (reasoning.reasoning) {
        json::Object object;
        if (reasoning.reasoning->effort)
            object.add("effort", json::Value::string(*reasoning.reasoning->effort));
        if (reasoning.reasoning->exclude)
            object.add("exclude", json::Value::boolean(*reasoning.reasoning->exclude));
        body.add("reasoning", json::Value::object(std::move(object)));
    }
    if (reasoning.thinking)
        body.add("thinking", *reasoning.thinking);
    // Every text went in as valid UTF-8, so writing cannot fail.
    return json::write(json::Value::object(std::move(body))).value_or(std::string());
}

// Posts once, or a second time without the reasoning fields when the first request carried them
// and was refused. The response that came last decides the result, and a transport failure in
// either post ends the call.
std::expected<std::optional<std::string>, std::string>
send_chat_completion(const PostProcessProvider & provider, std::string_view api_key, std::string_view model,
                     std::string_view user_content, const std::optional<std::string> & system_prompt,
                     const std::optional<json::Value> & json_schema, bool reasoning_allowed,
                     const CallOptions & options) {
    const std::string base = base_address(provider.base_url);
    const std::string url = base + "/chat/completions";
    llm_log().debug("Sending chat completion request to: {}", display_url_for_log(url));
    auto client = build_llm_headers(provider.api_format, api_key, options.limits);
    if (!client)
        return std::unexpected(client.error());

    std::vector<ChatMessage> messages;
    // The system message has to come first. Only absence is tested, so an empty prompt is still
    // sent as an empty message.
    if (system_prompt)
        messages.push_back({"system", *system_prompt});
    messages.push_back({"user", std::string(user_content)});

    // Built from the trimmed base, so "host/v1" and "host/v1/" share an entry. The model is part
    // of the key because one model may refuse the fields while another on the same host takes
    // them.
    const std::string memory_key = base + "|" + std::string(model);
    ReasoningFields reasoning;
    if (reasoning_allowed) {
        auto & rejected = reasoning_rejected_endpoints();
        bool known;
        {
            // The lock is released before the request. Two calls may thus both be refused and both
            // insert the key, which a set takes without harm.
            std::lock_guard hold(rejected.lock);
            known = rejected.keys.contains(memory_key);
        }
        if (!known)
            reasoning = reasoning_disable_fields(provider);
    }

    auto response = http_post(*client, url, build_chat_request_body(model, messages, json_schema, reasoning));
    if (!response)
        return std::unexpected(format_http_error_chain("HTTP request failed", response.error()));
    log_response("Chat completion response", *response);

    // 400 and 422 say that the request itself was not accepted, so a smaller body may help; 401 or
    // 429 would not change. Without reasoning fields there is nothing to leave out, and the status
    // is reported as it is.
    if ((response->status == 400 || response->status == 422) && reasoning.any()) {
        llm_log().info("Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without "
                       "reasoning fields",
                       status_text(response->status),
                       error_body_for_log(body_text(*response), api_key, options.debug_mode));
        auto retry = http_post(*client, url, build_chat_request_body(model, messages, json_schema, {}));
        if (!retry)
            return std::unexpected(format_http_error_chain("HTTP retry failed", retry.error()));
        log_response("Chat completion retry response", *retry);
        // Remembered only when the retry succeeds. If it fails as well, the fields were not shown
        // to be the cause, and the next call tries them again.
        if (success(retry->status)) {
            llm_log().info(
                "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                display_url_for_log(base), model);
            auto & rejected = reasoning_rejected_endpoints();
            std::lock_guard hold(rejected.lock);
            rejected.keys.insert(memory_key);
        }
        // From here on the retry is judged, so a first 400 followed by a 401 is reported as 401.
        response = std::move(retry);
    }

    if (!success(response->status))
        return std::unexpected(status_error(*response, api_key, options));

    auto answer = parse_chat_answer(response->body);
    if (!answer)
        return std::unexpected(format_http_error_chain("Failed to parse API response", answer.error()));
    if (!answer->has_choice)
        return std::optional<std::string>();
    // A cut answer is refused rather than returned as if whole. An absent finish reason compares
    // unequal and passes.
    if (answer->finish_reason == "length")
        return std::unexpected(std::string("Response was truncated at the provider's output token limit"));
    return std::move(answer->content);
}

// Takes one prompt and sends it as a single user message, with no system prompt, schema, reasoning
// fields or retry.
std::expected<std::optional<std::string>, std::string>
send_anthropic_messages(const PostProcessProvider & provider, std::string_view api_key,
                        std::string_view model, std::string_view prompt, const CallOptions & options) {
    const std::string url = base_address(provider.base_url) + "/messages";
    llm_log().debug("Sending Anthropic Messages request to: {}", display_url_for_log(url));
    json::Value body =
        json::Value::object({{"model", json::Value::string(utf8_lossy(model))},
                             {"max_tokens", json::Value::integer(anthropic_max_tokens)},
                             {"messages", serialize_chat_messages({{"user", std::string(prompt)}})}});
    // The format is fixed here, whatever `provider.api_format` says, since the body above is in
    // the Anthropic format.
    auto client = build_llm_headers(PostProcessApiFormat::anthropic, api_key, options.limits);
    if (!client)
        return std::unexpected(client.error());
    auto response = http_post(*client, url, json::write(body).value_or(std::string()));
    if (!response)
        return std::unexpected(format_http_error_chain("HTTP request failed", response.error()));
    log_response("Anthropic Messages response", *response);
    if (!success(response->status))
        return std::unexpected(status_error(*response, api_key, options));
    auto answer = parse_anthropic_answer(response->body);
    if (!answer)
        return std::unexpected(format_http_error_chain("Failed to parse API response", answer.error()));
    // Checked before the empty text, so an answer that used up its tokens without any text is an
    // error and not a missing answer.
    if (answer->stop_reason == "max_tokens")
        return std::unexpected(
            fmt::format("Response was truncated at the {} token limit", anthropic_max_tokens));
    if (answer->text.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(answer->text));
}

} // namespace sonvera::llm_client
