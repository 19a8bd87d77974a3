#pragma once
// The on-device language-model bridge: plain C entry points, one record type, no state between calls.
// On systems without an on-device system model the model is reported as not available.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Allocated with malloc; the texts with strdup. Exactly one of the texts is set.
typedef struct AppleLLMResponse {
    char * response; // the rewritten text on success
    int32_t success; // 1 when `response` holds the answer
    char * error;    // why there is no answer
} AppleLLMResponse;

// 1 when the system model can be used now, 0 otherwise. Never blocks on the model.
int32_t is_apple_intelligence_available(void);

// Rewrites `user_content` under `system_prompt`; blocks until done; never null. `max_tokens` limits the
// answer's words; 0 or less means no limit.
AppleLLMResponse * process_text_with_system_prompt_apple(const char * system_prompt,
                                                         const char * user_content, int32_t max_tokens);

// Releases the record and its texts; null is ignored.
void free_apple_llm_response(AppleLLMResponse * record);

#ifdef __cplusplus
}
#endif
