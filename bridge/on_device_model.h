#pragma once
// What the bridge asks of an on-device model, so that the record handling and the word limit can run
// against a model of the tests' own.

#include "apple_intelligence.h"

#include <expected>
#include <string>
#include <string_view>

namespace sonvera::bridge {

class OnDeviceModel {
public:
    virtual ~OnDeviceModel() = default;
    // Empty when usable, else the text the rewrite fails with.
    virtual std::string unavailable_reason() const = 0;
    // A structured answer (one "cleanedText" field) to `content` under `instructions`.
    virtual std::expected<std::string, std::string> respond_structured(const std::string & instructions,
                                                                       const std::string & content) = 0;
    virtual std::expected<std::string, std::string> respond_plain(const std::string & instructions,
                                                                  const std::string & content) = 0;
};

// The system's model; on this platform there is none, and it says so.
OnDeviceModel & system_model();

// The rewrite of process_text_with_system_prompt_apple against `model`.
AppleLLMResponse * process_with_model(OnDeviceModel & model, const char * system_prompt,
                                      const char * user_content, int32_t max_tokens);

// The first `limit` words joined by single spaces when the answer has more; else the answer as it is.
std::string limit_words(const std::string & answer, int32_t limit);

} // namespace sonvera::bridge
