#pragma once

// The chat prompt of one transcription (system turn with the caller's context, user turn with the audio
// placeholders, assistant turn empty or naming the language) and the transcript read back from the
// generated tokens.

#include "arch/qwen3_asr/hparams.h"
#include "murmex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace murmex {
class Tokenizer;
}

namespace murmex::qwen3_asr {

struct ChatTemplateIds {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// The pieces in lookup order: "<|im_start|>", "<|im_end|>", "Ċ", "system", "user", "assistant".
inline constexpr const char * chat_template_pieces[6] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A",
                                                         "system",       "user",       "assistant"};

// Tokens of the prompt outside the audio and the context, and the output positions kept free.
inline constexpr int32_t fixed_prompt_tokens = 15;
inline constexpr int32_t reserved_output_tokens = 256;

struct Language {
    const char * code;
    const char * name;
};
inline constexpr int language_count = 30;
extern const Language languages[language_count];

// The publisher name of a code (exact, case-sensitive), or null.
const char * language_name(const char * code);
// The code of a publisher name, or null.
const char * language_code(const std::string & name);

murmex_status language_hint_tokens(const Tokenizer & tokenizer, const char * language,
                                   std::vector<int32_t> & out);

murmex_status context_prompt_tokens(const Tokenizer & tokenizer, const murmex_run_params * params,
                                    int32_t budget, std::vector<int32_t> & out);

void build_prompt(const QwenAsrHParams & hp, const ChatTemplateIds & ids, int32_t n_audio,
                  const std::vector<int32_t> & context, const std::vector<int32_t> * hint,
                  std::vector<int32_t> & tokens, std::vector<int64_t> & placeholders);

struct Transcript {
    std::string raw;
    std::string text;
    std::string language; // code; empty when none was named or a hint was given
};

Transcript extract_transcript(const Tokenizer & tokenizer, const std::vector<int32_t> & tokens, int32_t eos,
                              bool hinted);

} // namespace murmex::qwen3_asr
