/*
 * Checks the parameters of a run against what the model supports and sorts problems into three
 * outcomes: refuse, warn, or drop the field and go on. Validation comes first and changes nothing.
 * Warnings cover controls the model lacks, and sanitizing then edits the caller's working copy.
 * The order matters, since sanitizing relies on prefix and instruct support having been checked,
 * and scans for control tokens only in text that will really be used.
 */
#include "core/run_validation.h"

#include "core/log.h"
#include "core/model.h"
#include "text/prompting.h"

#include <cstdio>
#include <cstring>

namespace murmex {
namespace {

// Timestamp kinds ranked by granularity; AUTO and unknown values rank -1.
int timestamp_rank(int kind) {
    // Ranks make the comparison in validate_run_params independent of the numeric values of the
    // kinds, among which AUTO has no place in the order.
    switch (kind) {
    case MURMEX_TIMESTAMPS_NONE:
        return 0;
    case MURMEX_TIMESTAMPS_SEGMENT:
        return 1;
    case MURMEX_TIMESTAMPS_WORD:
        return 2;
    case MURMEX_TIMESTAMPS_TOKEN:
        return 3;
    default:
        return -1;
    }
}

// C callers may pass null or "" for a text they do not use, and both count as absent.
bool empty_text(const char * text) {
    return text == nullptr || text[0] == '\0';
}

bool in_list(const char * code, int count, const char * const * list) {
    for (int i = 0; i < count; ++i) {
        // The match is exact and case-sensitive, so "EN" does not match "en". Null entries are
        // skipped, but `code` itself must not be null.
        if (list[i] != nullptr && std::strcmp(list[i], code) == 0) {
            return true;
        }
    }
    return false;
}

const char * variant_for_messages(const murmex_model & model) {
    return model.variant.empty() ? "(unknown)" : model.variant.c_str();
}

murmex_status prompting_error(murmex_status status, const char * message) {
    // Logs the reason and hands the status back, so a check can report and return in one
    // statement.
    log(MURMEX_LOG_ERROR, "murmex_run: %s", message);
    return status;
}

void warn_control(const murmex_model & model, const char * control, int value, const char * what,
                  const char * feature) {
    char message[512];
    // A message longer than the buffer is cut off, not written past its end.
    std::snprintf(
        message, sizeof message,
        "murmex_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output "
        "will use the model's default behavior. Use murmex_model_supports(model, %s) to pre-check.",
        control, value == MURMEX_TRISTATE_ON ? "ON" : "OFF", arch_name_for_messages(model.ops),
        variant_for_messages(model), what, feature);
    // The text is passed as an argument and not as the format, so a percent sign in a model's name
    // is printed as it stands.
    log(MURMEX_LOG_WARN, "%s", message);
}

} // namespace

// Range checks come first, so the later steps work with known values. The first failed check
// decides the status.
murmex_status validate_run_params(const murmex_model & model, const murmex_run_params & params) {
    // The cast turns negatives into large values, so one comparison covers both ends: -1 becomes
    // 4294967295 and is above any limit used here.
    const auto above = [](int32_t value, unsigned limit) { return static_cast<uint32_t>(value) > limit; };
    if (above(params.task, 2) || above(params.timestamps, 4) || above(params.pnc, 2) ||
        above(params.itn, 2) || above(params.diarize, 2)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // AUTO is exempt because it leaves the choice to the model. Otherwise WORD, rank 2, is refused
    // by a model whose maximum is SEGMENT, rank 1, while NONE passes there.
    if (params.timestamps != MURMEX_TIMESTAMPS_AUTO &&
        timestamp_rank(params.timestamps) > timestamp_rank(model.capabilities.max_timestamp_kind)) {
        return MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    const murmex_capabilities & caps = model.capabilities;
    // The language is checked only when both sides are known: a null language, or a model that
    // lists none, passes.
    if (params.language != nullptr && caps.n_languages > 0 && caps.languages != nullptr &&
        !in_list(params.language, caps.n_languages, caps.languages)) {
        return MURMEX_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // For tasks other than translation the target language is not checked here; validate_prompting
    // refuses it for instruct.
    if (params.task == MURMEX_TASK_TRANSLATE && params.target_language != nullptr) {
        if (caps.n_translate_target_languages > 0 && caps.translate_target_languages != nullptr &&
            !in_list(params.target_language, caps.n_translate_target_languages,
                     caps.translate_target_languages)) {
            return MURMEX_STATUS_UNSUPPORTED_LANGUAGE;
        }
        // Each language may be supported while the combination is not, so the pair has its own
        // test. It needs a source language and is skipped when that is null.
        if (params.language != nullptr &&
            !model.allows_translation_pair(params.language, params.target_language)) {
            return MURMEX_STATUS_UNSUPPORTED_LANGUAGE;
        }
    }
    return validate_prompting(model, params);
}

murmex_status validate_prompting(const murmex_model & model, const murmex_run_params & params) {
    // A count of zero is fine with or without a list. Past this point a positive count means the
    // pointer is not null, which the loop below depends on.
    if (params.n_vocabulary < 0 || (params.n_vocabulary > 0 && params.vocabulary == nullptr)) {
        return prompting_error(MURMEX_STATUS_INVALID_ARGUMENT,
                               "vocabulary is NULL or n_vocabulary is negative");
    }
    for (int i = 0; i < params.n_vocabulary; ++i) {
        if (params.vocabulary[i] == nullptr) {
            return prompting_error(MURMEX_STATUS_INVALID_ARGUMENT, "vocabulary has a NULL entry");
        }
    }
    // Outside instruct, an unsupported prefix is an error, whereas an unsupported prompt or
    // vocabulary passes here and is later dropped with a warning by sanitize_prompting.
    if (params.task != MURMEX_TASK_INSTRUCT) {
        if (!empty_text(params.prefix) && !model.has_feature(MURMEX_FEATURE_TRANSCRIPT_PREFIX)) {
            return prompting_error(
                MURMEX_STATUS_INVALID_ARGUMENT,
                "this model does not support a transcript prefix (MURMEX_FEATURE_TRANSCRIPT_PREFIX)");
        }
        return MURMEX_STATUS_OK;
    }
    // Support is tested before the details, so a model without the feature reports the task as
    // unsupported and not a missing prompt.
    if (!model.has_feature(MURMEX_FEATURE_INSTRUCT)) {
        return prompting_error(MURMEX_STATUS_UNSUPPORTED_TASK,
                               "this model does not support MURMEX_TASK_INSTRUCT (MURMEX_FEATURE_INSTRUCT)");
    }
    if (empty_text(params.prompt)) {
        return prompting_error(MURMEX_STATUS_INVALID_ARGUMENT,
                               "MURMEX_TASK_INSTRUCT requires a non-empty prompt");
    }
    // Even an empty string is refused here, because only null counts as no target language, unlike
    // the prompt and prefix tests.
    if (params.target_language != nullptr) {
        return prompting_error(MURMEX_STATUS_INVALID_ARGUMENT,
                               "MURMEX_TASK_INSTRUCT does not take a target_language");
    }
    // Depends on the numeric order of the kinds: those with timestamps must have values above
    // AUTO.
    if (params.timestamps > MURMEX_TIMESTAMPS_AUTO) {
        return prompting_error(MURMEX_STATUS_INVALID_ARGUMENT,
                               "MURMEX_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    }
    if (!empty_text(params.prefix)) {
        return prompting_error(MURMEX_STATUS_INVALID_ARGUMENT,
                               "a transcript prefix is not supported with MURMEX_TASK_INSTRUCT");
    }
    return MURMEX_STATUS_OK;
}

// Leaves `params` as it is and cannot stop the run. DEFAULT is silent, since the caller then asked
// for nothing; an explicit OFF also warns when the feature is missing.
void warn_unsupported_controls(const murmex_model & model, const murmex_run_params & params) {
    if (params.pnc != MURMEX_TRISTATE_DEFAULT && !model.has_feature(MURMEX_FEATURE_PNC)) {
        warn_control(model, "pnc", params.pnc, "pnc control", "MURMEX_FEATURE_PNC");
    }
    if (params.itn != MURMEX_TRISTATE_DEFAULT && !model.has_feature(MURMEX_FEATURE_ITN)) {
        warn_control(model, "itn", params.itn, "itn control", "MURMEX_FEATURE_ITN");
    }
    if (params.diarize != MURMEX_TRISTATE_DEFAULT && !model.has_feature(MURMEX_FEATURE_DIARIZATION)) {
        warn_control(model, "diarize", params.diarize, "diarization control", "MURMEX_FEATURE_DIARIZATION");
    }
}

// Edits `params` in place, so the caller must pass its own copy, as run_prepare does. On failure
// the record may be partly edited and should not be used.
murmex_status sanitize_prompting(const murmex_model & model, murmex_run_params & params) {
    if (params.n_vocabulary >= 1 && !model.has_feature(MURMEX_FEATURE_VOCABULARY)) {
        log(MURMEX_LOG_WARN,
            "murmex_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
            "murmex_model_supports(model, MURMEX_FEATURE_VOCABULARY) to pre-check.",
            arch_name_for_messages(model.ops), params.n_vocabulary);
        // Pointer and count are cleared together, so the loop further down finds no terms and text
        // that is ignored cannot fail the run.
        params.vocabulary = nullptr;
        params.n_vocabulary = 0;
    }
    if (empty_text(params.prompt)) {
        // Empty text becomes null, so later code has to test only for null.
        params.prompt = nullptr;
    } else if (params.task != MURMEX_TASK_INSTRUCT && !model.has_feature(MURMEX_FEATURE_CONTEXT_PROMPT)) {
        // An instruct prompt does not get here: validate_prompting has already required the
        // instruct feature for it.
        log(MURMEX_LOG_WARN,
            "murmex_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
            "murmex_model_supports(model, "
            "MURMEX_FEATURE_CONTEXT_PROMPT) to pre-check, or MURMEX_TASK_INSTRUCT on models with "
            "MURMEX_FEATURE_INSTRUCT.",
            arch_name_for_messages(model.ops));
        params.prompt = nullptr;
    }
    if (empty_text(params.prefix)) {
        // No feature test is needed, since validate_prompting has refused a non-empty prefix the
        // model or task does not support.
        params.prefix = nullptr;
    }
    // A control token smuggled into caller text would steer the decoder; families without a
    // vocabulary have nothing to smuggle.
    const Tokenizer * tokenizer = model.tokenizer();
    if (tokenizer == nullptr) {
        return MURMEX_STATUS_OK;
    }
    for (int32_t i = 0; i < params.n_vocabulary; ++i) {
        if (params.vocabulary == nullptr || params.vocabulary[i] == nullptr) {
            continue;
        }
        // The first rejected term ends the run with its status. The last argument gives the name
        // of the field the text came from.
        const murmex_status status = reject_control_tokens(*tokenizer, params.vocabulary[i], "vocabulary");
        if (status != MURMEX_STATUS_OK) {
            return status;
        }
    }
    // Still set only if it is non-empty and was not dropped above.
    if (params.prompt != nullptr) {
        const murmex_status status = reject_control_tokens(*tokenizer, params.prompt, "prompt");
        if (status != MURMEX_STATUS_OK) {
            return status;
        }
    }
    if (params.prefix != nullptr) {
        return reject_control_tokens(*tokenizer, params.prefix, "prefix");
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex
