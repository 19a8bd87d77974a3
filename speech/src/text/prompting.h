#pragma once

// Prompting text (vocabulary terms, context prompt, transcript prefix) turned into token ids: trimmed,
// checked for smuggled control tokens, encoded and fitted into a family's prompt budget.

#include "murmex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace murmex {

class Tokenizer;

struct TermListFormat {
    std::string prefix;    // before the first term
    std::string separator; // before every further term
    std::string suffix;    // after the last term
};

struct FittedPrompt {
    std::vector<int32_t> vocabulary_ids;
    std::vector<int32_t> context_ids;
    uint64_t kept_terms = 0;
    std::string vocabulary_text;
};

std::vector<std::string> collect_vocabulary_terms(const murmex_run_params * params);
std::string trim_ascii_whitespace(const std::string & text);
murmex_status reject_control_tokens(const Tokenizer & tokenizer, const std::string & text,
                                    const char * label);
murmex_status encode_prompt_text(const Tokenizer & tokenizer, const std::string & text,
                                 std::vector<int32_t> & out, const char * label);
std::string join_terms(const std::vector<std::string> & terms, const TermListFormat & format, size_t count);
murmex_status encode_term_prefix(const Tokenizer & tokenizer, const std::vector<std::string> & terms,
                                 const TermListFormat & format, size_t count, std::vector<int32_t> & out);
murmex_status fit_prompt_budget(const Tokenizer & tokenizer, const std::vector<std::string> & terms,
                                const TermListFormat & format, const std::string & context, int32_t budget,
                                const char * label, FittedPrompt & result);

} // namespace murmex
