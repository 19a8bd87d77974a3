/*
 * Turns the caller's free-text prompt and vocabulary terms into the token ids that condition a
 * Whisper run, with both fitted into one shared token budget.
 */
#include "arch/whisper/whisper.h"

#include "core/log.h"
#include "text/prompting.h"

namespace murmex::whisper {

murmex_status build_vocabulary_prompt(const WhisperModel & model, const murmex_run_params & params,
                                      int budget, int first_special_id, std::vector<int32_t> & out) {
    out.clear();
    std::string context;
    if (params.prompt != nullptr) {
        const std::string trimmed = trim_ascii_whitespace(params.prompt);
        if (!trimmed.empty()) {
            // The leading space makes the first word encode like a word inside running text, not
            // like the start of a string.
            context = " " + trimmed;
        }
    }
    const std::vector<std::string> terms = collect_vocabulary_terms(&params);
    const TermListFormat format{" Glossary: ", ", ", ""};
    FittedPrompt fitted;
    const murmex_status status = fit_prompt_budget(model.vocab, terms, format, context,
                                                   budget < 0 ? 0 : budget, "whisper run", fitted);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    out = std::move(fitted.vocabulary_ids);
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    // Text must encode to ids below first_special_id, because a control token here would change
    // the decoder's state. On this error `out` still holds the ids, so callers must go by the
    // status.
    for (const int32_t id : out) {
        if (id >= first_special_id) {
            log(MURMEX_LOG_ERROR, "whisper run: prompting text encodes to special token id %d", id);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
