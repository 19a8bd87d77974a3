/*
 * Turns the caller's run options into checked values and prompt token ids. check_run_params reads
 * the record through read_run_ext, then tests the prefix and the mix of prompt sources.
 * initial_tokens encodes or copies the whisper-specific prompt. ContextPrompt::build then picks,
 * for one window, either the generic vocabulary prompt or the tail of those initial tokens.
 * Failures are logged or passed on as a status, so callers must test it before using an output.
 */
#include "arch/whisper/run_options.h"

#include "core/log.h"
#include "text/prompting.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace murmex::whisper {
namespace {

constexpr double seconds_per_timestamp = 0.02;

// Looks at the first character alone: null and "" are empty, but a text of blanks counts as
// present.
bool non_empty(const char * text) {
    return text != nullptr && text[0] != '\0';
}

// A null pointer with a non-zero count counts as no tokens, so initial_tokens then falls back to
// the initial prompt.
bool has_prompt_tokens(const murmex_whisper_run_ext & ext) {
    return ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0;
}

} // namespace

murmex_status read_run_ext(const murmex_run_params & params, murmex_whisper_run_ext & out) {
    if (const murmex_status status =
            murmex_ext_check(params.ext, MURMEX_EXT_KIND_WHRN, MURMEX_WHISPER_RUN_EXT_MIN_SIZE);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    if (params.ext != nullptr) {
        std::memcpy(&out, params.ext, sizeof out);
    } else {
        murmex_whisper_run_ext_init(&out);
    }
    // max_initial_timestamp is left out on purpose: max_initial_index reads a non-finite value
    // there as "no limit".
    const float checked[] = {out.temperature, out.temperature_inc, out.compression_ratio_thold,
                             out.logprob_thold, out.no_speech_thold};
    if (!std::all_of(std::begin(checked), std::end(checked), [](float v) { return std::isfinite(v); })) {
        log(MURMEX_LOG_ERROR, "whisper run: temperatures and thresholds must be finite numbers");
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The list stops growing at 102 entries, enough to exceed the limit of 101. From 0, a step of
    // 0.01 gives 101 and passes; 0.005 is cut off at 102 and refused.
    if (temperature_list(out).size() > max_temperatures) {
        log(MURMEX_LOG_ERROR, "whisper run: temperature_inc %g gives more than %zu temperatures",
            static_cast<double>(out.temperature_inc), max_temperatures);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    return MURMEX_STATUS_OK;
}

std::vector<float> temperature_list(const murmex_whisper_run_ext & ext) {
    std::vector<float> out{ext.temperature};
    // A zero or negative step leaves the first temperature alone. From 0.0 with step 0.2 the list
    // is 0, 0.2, 0.4, 0.6, 0.8, 1.0; the margin in 1.0001 keeps that last entry when repeated
    // float additions land slightly above 1.
    if (ext.temperature_inc > 0.0f) {
        // One past the limit is enough to tell a list that is too long.
        for (float t = ext.temperature + ext.temperature_inc; t <= 1.0001f && out.size() <= max_temperatures;
             t += ext.temperature_inc) {
            out.push_back(t);
        }
    }
    return out;
}

int32_t max_initial_index(const murmex_whisper_run_ext & ext, int32_t vocab) {
    const double seconds = ext.max_initial_timestamp;
    // Negative, infinite and NaN values all mean no limit, while 0.0 is a real limit of index 0.
    if (!std::isfinite(seconds) || seconds < 0.0) {
        return -1;
    }
    // 1.0 s gives index 50. The minimum is taken while still in double, because casting a huge
    // finite value straight to int32_t would be undefined.
    return static_cast<int32_t>(std::min<double>(std::floor(seconds / seconds_per_timestamp), vocab));
}

// The prompt checks below use this id as a boundary, not just as one token: whatever encodes to it
// or above is refused as special.
int32_t end_of_text_id(const WhisperModel & model) {
    return model.vocab.eos_id >= 0 ? model.vocab.eos_id : 50257;
}

int32_t start_of_previous_id(const WhisperModel & model) {
    if (model.hparams.prev_sot_token_id >= 0) {
        return model.hparams.prev_sot_token_id;
    }
    return model.vocab.piece_to_id("<|startofprev|>");
}

bool has_generic_prompting(const murmex_run_params & params) {
    return params.n_vocabulary > 0 || non_empty(params.prompt);
}

murmex_status tokenize_prefix(const WhisperModel & model, const char * prefix, std::vector<int32_t> & out) {
    out.clear();
    if (prefix == nullptr) {
        return MURMEX_STATUS_OK;
    }
    const std::string trimmed = trim_ascii_whitespace(prefix);
    if (trimmed.empty()) {
        return MURMEX_STATUS_OK;
    }
    // The leading space makes the first word encode as a word inside running text, since the
    // tokenizer's pieces carry their preceding space.
    if (const murmex_status status = encode_prompt_text(model.vocab, " " + trimmed, out, "prefix");
        status != MURMEX_STATUS_OK) {
        return status;
    }
    const int32_t eot = end_of_text_id(model);
    for (const int32_t id : out) {
        if (id >= eot) {
            log(MURMEX_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status check_run_params(murmex_session * session, const murmex_run_params & params) {
    murmex_whisper_run_ext ext;
    // The record is checked before the session, so a bad record's status wins even when the
    // session is null.
    if (const murmex_status status = read_run_ext(params, ext); status != MURMEX_STATUS_OK) {
        return status;
    }
    if (session == nullptr || session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const auto & model = *static_cast<const WhisperModel *>(session->model);
    if (non_empty(params.prefix)) {
        if (params.timestamps == 2) {
            log(MURMEX_LOG_ERROR, "whisper run: a transcript prefix does not compose with segment "
                                  "timestamps; use NONE or AUTO");
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        // The ids serve only to validate and count here; they are dropped on return.
        std::vector<int32_t> ids;
        if (const murmex_status status = tokenize_prefix(model, params.prefix, ids);
            status != MURMEX_STATUS_OK) {
            return status;
        }
        const int32_t context = model.hparams.max_target_positions;
        // The prefix must stay below half the decoder context. With 448 positions, 223 tokens pass
        // and 224 are refused, hence the "- 1" in the message.
        if (static_cast<int64_t>(ids.size()) >= context / 2) {
            log(MURMEX_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(),
                context / 2 - 1);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    // The two prompt sources exclude each other because ContextPrompt::build uses the generic one
    // alone and would silently ignore the initial tokens.
    if (has_generic_prompting(params) && (has_prompt_tokens(ext) || non_empty(ext.initial_prompt))) {
        log(MURMEX_LOG_ERROR, "whisper run: generic vocabulary/prompt cannot be combined with the whisper "
                              "extension's initial_prompt/prompt_tokens");
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    return MURMEX_STATUS_OK;
}

murmex_status initial_tokens(const WhisperModel & model, const murmex_whisper_run_ext & ext,
                             int32_t start_of_previous, std::vector<int32_t> & out) {
    out.clear();
    const int32_t eot = end_of_text_id(model);
    // Explicit tokens win over initial_prompt, which is not read when they are present.
    if (has_prompt_tokens(ext)) {
        // A negative start_of_previous means the model has no such token, so there is nothing to
        // compare with.
        if (start_of_previous >= 0 && ext.prompt_tokens[0] == start_of_previous) {
            log(MURMEX_LOG_ERROR,
                "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                "prepends it. See murmex_whisper_run_ext docs.",
                start_of_previous);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        // The ids index the token embedding: one outside the vocabulary would read past it.
        const int32_t vocab = model.hparams.vocab_size;
        for (uint64_t i = 0; i < ext.n_prompt_tokens; ++i) {
            if (ext.prompt_tokens[i] < 0 || ext.prompt_tokens[i] >= vocab) {
                log(MURMEX_LOG_ERROR, "whisper run: prompt token %d at index %llu is outside [0, %d)",
                    ext.prompt_tokens[i], static_cast<unsigned long long>(i), vocab);
                return MURMEX_STATUS_INVALID_ARGUMENT;
            }
        }
        out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        return MURMEX_STATUS_OK;
    }
    if (!non_empty(ext.initial_prompt)) {
        return MURMEX_STATUS_OK;
    }
    std::string text = trim_ascii_whitespace(ext.initial_prompt);
    if (text.empty()) {
        return MURMEX_STATUS_OK;
    }
    text.insert(text.begin(), ' ');
    // Looks for special tokens spelled out in the text before encoding. In " <|endoftext|> hi" the
    // piece runs from "<|" through the next "|>" and is refused if its id reaches eot. A marker
    // the vocabulary doesn't know gets a lower id and stays ordinary text; an unclosed "<|" ends
    // the scan.
    for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at)) {
        const size_t close = text.find("|>", at + 2);
        if (close == std::string::npos) {
            break;
        }
        const std::string piece = text.substr(at, close + 2 - at);
        const int32_t id = model.vocab.piece_to_id(piece);
        if (id >= eot) {
            log(MURMEX_LOG_ERROR,
                "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", piece.c_str(),
                id);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        at = close + 2;
    }
    if (model.vocab.encode(text, out) != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        out.clear();
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // A second check on the ids themselves catches special tokens that the spelling scan did not
    // match.
    for (const int32_t id : out) {
        if (id >= eot) {
            log(MURMEX_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    return MURMEX_STATUS_OK;
}

// params is dereferenced on every call and model on the generic path, so both must be set and
// outlive this object, which does not own them.
murmex_status ContextPrompt::build(int limit, std::vector<int32_t> & out) const {
    out.clear();
    if (has_generic_prompting(*params)) {
        if (start_of_previous < 0) {
            log(MURMEX_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        return build_vocabulary_prompt(*model, *params, limit, eot, out);
    }
    // Keeps the newest tokens: 300 initial tokens with a limit of 223 lose their first 77. A
    // negative limit is raised to 0 before the cast, otherwise it would turn into a huge size_t
    // and keep everything.
    const size_t keep = std::min(initial.size(), static_cast<size_t>(std::max(limit, 0)));
    out.assign(initial.end() - static_cast<std::ptrdiff_t>(keep), initial.end());
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper

// Resets the whole record first, so fields not set below are zero and no prompt is present. The
// kind must be the one read_run_ext asks for. These defaults yield six temperatures and a
// first-timestamp limit of index 50. Null is returned unchanged.
extern "C" murmex_whisper_run_ext * murmex_whisper_run_ext_init(murmex_whisper_run_ext * p) {
    if (p != nullptr) {
        *p = murmex_whisper_run_ext{};
        p->struct_size = sizeof *p;
        p->kind = MURMEX_EXT_KIND_WHRN;
        p->max_prev_context_tokens = 223;
        p->temperature = 0.0f;
        p->temperature_inc = 0.2f;
        p->compression_ratio_thold = 2.4f;
        p->logprob_thold = -1.0f;
        p->no_speech_thold = 0.6f;
        p->seed = 0;
        p->max_initial_timestamp = 1.0f;
    }
    return p;
}

extern "C" murmex_whisper_chunk_trace * murmex_whisper_chunk_trace_init(murmex_whisper_chunk_trace * p) {
    if (p != nullptr) {
        *p = murmex_whisper_chunk_trace{};
        // Set after the reset, which would otherwise clear it.
        p->struct_size = sizeof *p;
    }
    return p;
}
