/*
 * Forwards the C entry points to the bridge's C++ functions with the system model filled in, and
 * turns an empty reason text into 1.
 */
#include "apple_intelligence.h"

#include "on_device_model.h"

#include <cstdlib>

extern "C" {

int32_t is_apple_intelligence_available(void) {
    return sonvera::bridge::system_model().unavailable_reason().empty() ? 1 : 0;
}

AppleLLMResponse * process_text_with_system_prompt_apple(const char * system_prompt,
                                                         const char * user_content, int32_t max_tokens) {
    return sonvera::bridge::process_with_model(sonvera::bridge::system_model(), system_prompt, user_content,
                                               max_tokens);
}

void free_apple_llm_response(AppleLLMResponse * record) {
    if (record == nullptr)
        return;
    // At most one of the two texts is set; free accepts null for the other.
    std::free(record->response);
    std::free(record->error);
    std::free(record);
}

} // extern "C"
