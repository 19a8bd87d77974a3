/*
 * Sends one prompt pair through the on-device bridge and turns the C record it returns into text
 * or an error string. A separate parser reads a token limit out of a model string.
 */
#include "actions/post_process.h"

#include "actions/text_cleanup.h"
#include "on_device_model.h"
#include "utf8/utf8.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

namespace sonvera::actions {

std::expected<std::string, std::string> call_apple_llm(std::string_view system_prompt,
                                                       std::string_view user_text, int32_t max_tokens,
                                                       const OnDeviceBridge & bridge) {
    // The bridge takes C strings, which end at the first nul, so whatever follows one would be
    // dropped unseen. The text "ab\0c" is refused with position 2.
    for (std::string_view text : {system_prompt, user_text})
        if (const auto nul = text.find('\0'); nul != std::string_view::npos)
            return std::unexpected(fmt::format("nul byte found in provided data at position: {}", nul));
    const std::string system_copy(system_prompt), user_copy(user_text);
    AppleLLMResponse * raw = bridge.process(system_copy.c_str(), user_copy.c_str(), max_tokens);
    if (raw == nullptr)
        return std::unexpected(std::string("Null response from Apple LLM"));
    // From here the record is released on whichever return is taken, after its text has been
    // turned into a string of our own.
    std::unique_ptr<AppleLLMResponse, void (*)(AppleLLMResponse *)> record(raw, bridge.release);
    if (record->success == 1)
        return record->response != nullptr ? utf8::lossy(record->response) : std::string();
    return std::unexpected(record->error != nullptr ? utf8::lossy(record->error)
                                                    : std::string("Unknown error"));
}

// Input that is not a whole int32 gives 0, just as "0" does: "+12" is 12, "-7" is -7, while "12a",
// "+-5" and "99999999999" are 0. The plus is stripped by hand because from_chars accepts only a
// minus.
int32_t apple_token_limit(std::string_view model) {
    std::string_view text = trim_unicode(model);
    // One optional sign, then digits only.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    else if (text.starts_with('-') && text.size() > 1 && text[1] != '+' && text[1] != '-') {
        int32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size() ? value : 0;
    }
    if (text.empty() || text.starts_with('+') || text.starts_with('-'))
        return 0;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

} // namespace sonvera::actions
