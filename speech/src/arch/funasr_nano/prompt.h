#pragma once

// The chat prompt of one transcription: a fixed system turn, a user turn holding the hot-word list, the
// Chinese instruction with the language and the normalisation clause, the audio placeholders, and the
// opening of the assistant turn.

#include "arch/funasr_nano/funasr_nano.h"
#include "text/prompting.h"

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::funasr_nano {

// The hot-word list as the user turn opens with it.
const TermListFormat & hot_word_format();

murmex_status build_vocabulary_prompt(const Tokenizer & tokenizer, const murmex_run_params * params,
                                      int32_t budget, const char * tag, FittedPrompt & out);

// Prefix tokens, `n_audio` placeholder ids 0, suffix tokens. `language` may be null or empty.
murmex_status build_prompt_tokens(const Tokenizer & tokenizer, const ChatIds & ids,
                                  const std::string & hot_words, const char * language, bool itn_on,
                                  int32_t n_audio, std::vector<int32_t> & out, int32_t & prefix_len);

// Appends the tokens of `text`, with "<|im_start|>" and "<|im_end|>" as their ids.
murmex_status encode_chat_text(const Tokenizer & tokenizer, const ChatIds & ids, const std::string & text,
                               std::vector<int32_t> & out);

} // namespace murmex::funasr_nano
