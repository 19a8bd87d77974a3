#pragma once
// The post-processing step: the selected provider rewrites a transcript with the selected prompt. It never
// fails towards its caller; no text means the transcript stands.

#include "apple_intelligence.h"
#include "llm_client/chat_client.h"
#include "settings/records.h"
#include "json/value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::actions {

// The three entry points of the on-device bridge; the tests put their own model behind them.
struct OnDeviceBridge {
    int32_t (*is_available)() = is_apple_intelligence_available;
    AppleLLMResponse * (*process)(const char *, const char *,
                                  int32_t) = process_text_with_system_prompt_apple;
    void (*release)(AppleLLMResponse *) = free_apple_llm_response;
};

struct PostProcessServices {
    OnDeviceBridge bridge;
    llm_client::HttpLimits limits;
};

// The schema of a structured answer: one string member, "transcription".
json::Value transcription_schema();

std::optional<std::string> post_process_transcription(const settings::AppSettings & settings,
                                                      std::string_view transcription,
                                                      const PostProcessServices & services = {});

// One rewrite by the on-device model; blocks until it has answered.
std::expected<std::string, std::string> call_apple_llm(std::string_view system_prompt,
                                                       std::string_view user_text, int32_t max_tokens,
                                                       const OnDeviceBridge & bridge = {});

// The on-device provider's model setting as a token limit: a signed 32-bit decimal number, else 0.
int32_t apple_token_limit(std::string_view model);

} // namespace sonvera::actions
