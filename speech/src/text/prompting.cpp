/*
 * Prepares vocabulary terms and context text for a prompt of limited token length.
 * fit_prompt_budget ties the steps together: it joins the terms, checks and encodes both parts,
 * then shortens the context from its front and the term list from its end until they fit. The
 * control token check runs on the joined string, so a token formed across a term boundary is found
 * too. Errors are passed up as a status, and the functions keep no state between calls.
 */
#include "text/prompting.h"

#include "core/log.h"
#include "text/tokenizer.h"

#include <cstdio>
#include <string_view>

namespace murmex {
namespace {

// Length in bytes, counting both brackets. The window after the opening holds 47 bytes, so the
// closing one is found at index 46 at most, which makes a candidate of 48.
constexpr size_t longest_control_candidate = 48;

// Fixed list, so the result does not depend on the locale and bytes above 0x7F need no cast, as
// they would for std::isspace.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// Copies the terms in their given order. Null and empty entries are skipped, so the result can be
// shorter than n_vocabulary.
std::vector<std::string> collect_vocabulary_terms(const murmex_run_params * params) {
    std::vector<std::string> terms;
    if (params == nullptr || params->vocabulary == nullptr || params->n_vocabulary < 1) {
        return terms;
    }
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char * term = params->vocabulary[i];
        if (term != nullptr && term[0] != '\0') {
            terms.emplace_back(term);
        }
    }
    return terms;
}

std::string trim_ascii_whitespace(const std::string & text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_c_space(text[begin]))
        ++begin;
    while (end > begin && is_c_space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Tests each opening bracket with the nearest closing one of its kind and looks the span up as a
// vocabulary piece. Text that only looks like a token passes when no such piece exists. A rejected
// opening does not skip ahead, so in "<<|x|>" the second "<" still gets its turn.
murmex_status reject_control_tokens(const Tokenizer & tokenizer, const std::string & text,
                                    const char * label) {
    for (size_t open = 0; open < text.size(); ++open) {
        const char opening = text[open];
        if (opening != '[' && opening != '<') {
            continue;
        }
        // Only a closing bracket within the longest candidate can end one: looking further makes a long
        // run of openings cost the square of its length.
        const std::string_view window =
            std::string_view(text).substr(open + 1, longest_control_candidate - 1);
        const size_t found = window.find(opening == '[' ? ']' : '>');
        if (found == std::string_view::npos) {
            continue;
        }
        const size_t length = found + 2;
        const std::string candidate = text.substr(open, length);
        const int32_t id = tokenizer.piece_to_id(candidate);
        if (id < 0) {
            continue;
        }
        // The bar shape catches pieces such as "<|x|>" even when the vocabulary carries no token
        // types. The length test keeps the single bar of "<|>" from counting as both.
        const bool bar_shape = length >= 4 && candidate[1] == '|' && candidate[length - 2] == '|';
        if (bar_shape || tokenizer.is_control(id) || id == tokenizer.bos_id || id == tokenizer.eos_id) {
            log(MURMEX_LOG_ERROR,
                "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting "
                "text",
                label, candidate.c_str(), id);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status encode_prompt_text(const Tokenizer & tokenizer, const std::string & text,
                                 std::vector<int32_t> & out, const char * label) {
    if (const murmex_status status = reject_control_tokens(tokenizer, text, label);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    // Cleared after the check, so a rejected text leaves `out` as it was.
    out.clear();
    if (text.empty()) {
        return MURMEX_STATUS_OK;
    }
    return tokenizer.encode(text, out);
}

// Uses the first `count` terms, or all of them if there are fewer. With prefix "(", separator ",
// ", suffix ")" and count 2, the terms a, b, c give "(a, b)"; count 0 gives an empty string
// without prefix or suffix.
std::string join_terms(const std::vector<std::string> & terms, const TermListFormat & format, size_t count) {
    if (count == 0) {
        return {};
    }
    std::string out = format.prefix;
    for (size_t i = 0; i < count && i < terms.size(); ++i) {
        if (i > 0) {
            out += format.separator;
        }
        out += terms[i];
    }
    out += format.suffix;
    return out;
}

murmex_status encode_term_prefix(const Tokenizer & tokenizer, const std::vector<std::string> & terms,
                                 const TermListFormat & format, size_t count, std::vector<int32_t> & out) {
    out.clear();
    if (count == 0) {
        return MURMEX_STATUS_OK;
    }
    const std::string joined = join_terms(terms, format, count);
    if (const murmex_status status = reject_control_tokens(tokenizer, joined, "vocabulary");
        status != MURMEX_STATUS_OK) {
        return status;
    }
    return tokenizer.encode(joined, out);
}

// Overwrites `result` from the start, so after an error it may hold partial data. Text over the
// budget is not an error: it is cut, and a warning is logged.
murmex_status fit_prompt_budget(const Tokenizer & tokenizer, const std::vector<std::string> & terms,
                                const TermListFormat & format, const std::string & context, int32_t budget,
                                const char * label, FittedPrompt & result) {
    result = FittedPrompt{};
    size_t kept = terms.size();
    if (!terms.empty()) {
        const murmex_status status = encode_prompt_text(tokenizer, join_terms(terms, format, terms.size()),
                                                        result.vocabulary_ids, "vocabulary");
        if (status != MURMEX_STATUS_OK) {
            return status;
        }
    }
    if (const murmex_status status = reject_control_tokens(tokenizer, context, "prompt");
        status != MURMEX_STATUS_OK) {
        return status;
    }
    if (!context.empty()) {
        if (const murmex_status status = tokenizer.encode(context, result.context_ids);
            status != MURMEX_STATUS_OK) {
            return status;
        }
    }

    // A negative budget counts as 0, which drops everything.
    const size_t limit = budget < 0 ? 0 : static_cast<size_t>(budget);
    const size_t vocabulary_count = result.vocabulary_ids.size();
    const size_t context_count = result.context_ids.size();
    if (vocabulary_count + context_count > limit) {
        // Context loses its oldest tokens first, measured against the whole vocabulary.
        const size_t context_room = vocabulary_count > limit ? 0 : limit - vocabulary_count;
        const size_t context_kept = std::min(context_count, context_room);
        // With a limit of 100, 30 vocabulary tokens and 90 context tokens, the room is 70 and the
        // first 20 context tokens go. When the vocabulary alone is over the limit, the context is
        // emptied.
        result.context_ids.erase(result.context_ids.begin(),
                                 result.context_ids.end() - static_cast<std::ptrdiff_t>(context_kept));

        if (vocabulary_count > limit) {
            size_t lo = 0;
            if (terms.size() >= 2) {
                size_t hi = terms.size();
                std::vector<int32_t> ids;
                // Binary search that keeps `lo` terms fitting and `hi` terms too long; zero terms
                // encode to nothing, and the full list is known to be too long. If 7 of 10 fit,
                // mid goes 5, 7, 8 and lo ends at 7. This relies on the token count not falling as
                // terms are added.
                while (hi - lo >= 2) {
                    const size_t mid = lo + (hi - lo) / 2;
                    if (const murmex_status status = encode_term_prefix(tokenizer, terms, format, mid, ids);
                        status != MURMEX_STATUS_OK) {
                        return status;
                    }
                    (ids.size() > limit ? hi : lo) = mid;
                }
            }
            // A single term that is too long leaves lo at 0, so no vocabulary remains.
            kept = lo;
            if (const murmex_status status =
                    encode_term_prefix(tokenizer, terms, format, kept, result.vocabulary_ids);
                status != MURMEX_STATUS_OK) {
                return status;
            }
        }

        char terms_part[96] = "";
        char context_part[96] = "";
        if (kept < terms.size()) {
            std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms",
                          terms.size() - kept, terms.size());
        }
        if (context_kept < context_count) {
            std::snprintf(context_part, sizeof context_part, "kept the last %zu of %zu context tokens",
                          context_kept, context_count);
        }
        const char * joiner = terms_part[0] != '\0' && context_part[0] != '\0' ? "; " : "";
        log(MURMEX_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", label, terms_part, joiner,
            context_part, limit);
    }
    // Text and count follow the same `kept` as the ids, so the three describe one list.
    result.kept_terms = kept;
    result.vocabulary_text = join_terms(terms, format, kept);
    return MURMEX_STATUS_OK;
}

} // namespace murmex
