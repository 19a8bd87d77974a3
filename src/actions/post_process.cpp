/*
 * Rewrites a transcript by checking the settings, sending it to the selected provider and tidying
 * what comes back. post_process_transcription finds the provider, model and prompt, packs them
 * into a Request and tries structured_path first when the provider supports structured output.
 * plain_path runs when it does not, or when the structured request itself failed; an answer that
 * arrived but could not be used does not lead to a second request. The on-device model is reached
 * from inside structured_path, so it depends on that provider's supports_structured_output flag.
 * Giving up at any point means a log line and std::nullopt.
 */
#include "actions/post_process.h"

#include "actions/log.h"
#include "actions/text_cleanup.h"
#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace sonvera::actions {
namespace {

using settings::PostProcessProvider;

constexpr std::string_view on_device_provider = "apple_intelligence";

// A missing key and a stored empty string look the same to the caller. For a model both end in a
// skip; for an API key both send an empty key onwards.
std::string entry_or_empty(const std::map<std::string, std::string> & map, const std::string & key) {
    const auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

// Holds a reference into the settings' provider list, so a Request must not outlive the
// AppSettings it was built from. It is filled by position, so a change in member order must be
// matched in post_process_transcription.
struct Request {
    const PostProcessProvider & provider;
    std::string model;
    std::string api_key;
    std::string prompt;
    // Reaches send_chat_completion only; the Anthropic call in plain_path does not take it.
    bool reasoning_allowed;
    llm_client::CallOptions options;
};

std::optional<std::string> on_device_path(const Request & r, std::string_view transcription,
                                          const std::string & system_prompt, const OnDeviceBridge & bridge) {
    // Availability is asked first, so the model is not called at all when the bridge answers
    // anything but 1.
    if (bridge.is_available() != 1) {
        actions_log().debug("Apple Intelligence selected but not currently available on this device");
        return std::nullopt;
    }
    // The model setting doubles as the token limit here: "300" gives 300, while a name such as
    // "Apple Intelligence" gives 0.
    auto answer = call_apple_llm(system_prompt, transcription, apple_token_limit(r.model), bridge);
    if (!answer) {
        actions_log().error("Apple Intelligence post-processing failed: {}", answer.error());
        return std::nullopt;
    }
    // Zero-width characters are not white space, so an answer of U+200B alone passes this check
    // and becomes an empty result below. The blank check at the end of post_process_transcription
    // then turns it into none.
    if (trim_unicode(*answer).empty()) {
        actions_log().debug("Apple Intelligence returned an empty response");
        return std::nullopt;
    }
    std::string result = remove_zero_width_chars(*answer);
    actions_log().debug("Apple Intelligence post-processing succeeded. Output length: {} chars",
                        result.size());
    return result;
}

// Either a final result (a text or none) or, when the request itself failed, a fall-through.
struct StructuredOutcome {
    bool fall_through = false;
    std::optional<std::string> result;
};

// Sends the prompt without its placeholder as the system prompt and the transcript as the user
// text, then takes the "transcription" member out of the JSON answer.
StructuredOutcome structured_path(const Request & r, std::string_view transcription,
                                  const OnDeviceBridge & bridge) {
    actions_log().debug("Using structured outputs for provider '{}'", r.provider.id);
    const std::string system_prompt = system_prompt_from_template(r.prompt);
    if (r.provider.id == on_device_provider)
        return {false, on_device_path(r, transcription, system_prompt, bridge)};

    auto sent = llm_client::send_chat_completion(r.provider, r.api_key, r.model, transcription, system_prompt,
                                                 transcription_schema(), r.reasoning_allowed, r.options);
    // The one case that falls through. No answer has arrived yet, so the same transcript can still
    // be tried with the plain prompt.
    if (!sent) {
        actions_log().warn("Structured output failed for provider '{}': {}. Falling back to legacy mode.",
                           r.provider.id, sent.error());
        return {true, std::nullopt};
    }
    // The success value is itself optional: *sent tells whether there was content, **sent is the
    // text.
    if (!*sent) {
        actions_log().error("LLM API response has no content");
        return {false, std::nullopt};
    }
    // Must come before the parse, since a leading reasoning block would make valid JSON behind it
    // unreadable.
    const std::string stripped = strip_think_tags(**sent);
    auto parsed = json::parse(stripped);
    if (!parsed) {
        actions_log().error("Failed to parse structured output JSON: {}. Returning raw content.",
                            parsed.error().to_string());
        // The model may have answered in plain prose despite the schema, so its text is used as
        // the rewrite, without the reasoning block.
        return {false, remove_zero_width_chars(stripped)};
    }
    // An answer such as [1,2] leaves the pointer null without as_object being called on a
    // non-object. Together with {"transcription":7} it takes the branch below, which returns the
    // whole JSON text.
    const json::Value * member = parsed->is_object() ? parsed->as_object().find("transcription") : nullptr;
    if (member == nullptr || !member->is_string()) {
        actions_log().error("Structured output response missing 'transcription' field");
        return {false, remove_zero_width_chars(stripped)};
    }
    std::string result = remove_zero_width_chars(member->as_string());
    actions_log().debug(
        "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
        r.provider.id, result.size());
    return {false, std::move(result)};
}

// Puts the transcript into the prompt and sends the outcome as a single message. A prompt without
// the placeholder is sent as it stands, so the model then does not see the transcript.
std::optional<std::string> plain_path(const Request & r, std::string_view transcription) {
    const std::string processed = str_replace(r.prompt, output_placeholder, transcription);
    actions_log().debug("Processed prompt length: {} chars", processed.size());
    // The two std::nullopt arguments take the places of the system prompt and the schema, which
    // the structured request fills.
    auto sent =
        r.provider.api_format == settings::PostProcessApiFormat::anthropic
            ? llm_client::send_anthropic_messages(r.provider, r.api_key, r.model, processed, r.options)
            : llm_client::send_chat_completion(r.provider, r.api_key, r.model, processed, std::nullopt,
                                               std::nullopt, r.reasoning_allowed, r.options);
    if (!sent) {
        actions_log().error(
            "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
            r.provider.id, sent.error());
        return std::nullopt;
    }
    if (!*sent) {
        actions_log().error("LLM API response has no content");
        return std::nullopt;
    }
    // "  <think>x</think>  Fixed." followed by U+200D and a space becomes "Fixed. ": the space
    // after the block goes, the one at the end stays.
    std::string result = remove_zero_width_chars(strip_think_tags(**sent));
    actions_log().debug("LLM post-processing succeeded for provider '{}'. Output length: {} chars",
                        r.provider.id, result.size());
    return result;
}

} // namespace

// "required" together with "additionalProperties" set to false leaves an object with exactly this
// one member as the only valid answer.
json::Value transcription_schema() {
    using json::Value;
    return Value::object(
        {{"additionalProperties", Value::boolean(false)},
         {"properties",
          Value::object(
              {{"transcription",
                Value::object({{"description", Value::string("The cleaned and processed transcription text")},
                               {"type", Value::string("string")}})}})},
         {"required", Value::array({Value::string("transcription")})},
         {"type", Value::string("object")}});
}

std::optional<std::string> post_process_transcription(const settings::AppSettings & s,
                                                      std::string_view transcription,
                                                      const PostProcessServices & services) {
    auto skip = [](const std::string & line) -> std::optional<std::string> {
        actions_log().debug("{}", line);
        return std::nullopt;
    };
    // Trimming serves the check only; the transcript is passed on with its outer white space.
    if (trim_unicode(transcription).empty())
        return skip("Post-processing skipped because the transcription is empty");
    const auto provider =
        std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                     [&](const PostProcessProvider & p) { return p.id == s.post_process_provider_id; });
    if (provider == s.post_process_providers.end())
        return skip("Post-processing enabled but no provider is selected");
    // Also trimmed for the check only: a stored " model-1 " goes into the request with its spaces.
    const std::string model = entry_or_empty(s.post_process_models, provider->id);
    if (trim_unicode(model).empty())
        return skip(fmt::format("Post-processing skipped because provider '{}' has no model configured",
                                provider->id));
    if (!s.post_process_selected_prompt_id)
        return skip("Post-processing skipped because no prompt is selected");
    const auto prompt = std::find_if(
        s.post_process_prompts.begin(), s.post_process_prompts.end(),
        [&](const settings::LLMPrompt & p) { return p.id == *s.post_process_selected_prompt_id; });
    if (prompt == s.post_process_prompts.end())
        return skip(fmt::format("Post-processing skipped because prompt '{}' was not found",
                                *s.post_process_selected_prompt_id));
    if (trim_unicode(prompt->prompt).empty())
        return skip("Post-processing skipped because the selected prompt is empty");

    actions_log().debug("Starting LLM post-processing with provider '{}' (model: {})", provider->id, model);
    // A missing API key does not stop the step, unlike a missing model.
    const Request request{*provider,
                          model,
                          entry_or_empty(s.post_process_api_keys, provider->id),
                          prompt->prompt,
                          provider->id == "openrouter" || provider->id == "custom",
                          {services.limits, s.debug_mode}};
    std::optional<std::string> result;
    // Starts as true so that a provider without structured output goes straight to the plain
    // prompt.
    bool fall_through = true;
    if (provider->supports_structured_output) {
        auto outcome = structured_path(request, transcription, services.bridge);
        fall_through = outcome.fall_through;
        result = std::move(outcome.result);
    }
    if (fall_through)
        result = plain_path(request, transcription);
    // A blank rewrite would replace the dictation with nothing: the transcript stands instead.
    if (result && trim_unicode(*result).empty()) {
        // Covers both paths: a structured {"transcription":" "} ends here just as a plain answer
        // of white space does.
        actions_log().warn(
            "Post-processing for provider '{}' returned a blank text; keeping the transcription",
            provider->id);
        return std::nullopt;
    }
    return result;
}

} // namespace sonvera::actions
