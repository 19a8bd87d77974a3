// Task prompts: the sentence that tells the model what to do, keywords, and the layout around the audio.
#include "arch/granite/prompt.h"

#include "arch/granite/log_fail.h"
#include "core/log.h"
#include "text/prompting.h"

#include <algorithm>
#include <cctype>

namespace murmex::granite {
namespace {

// Turns run parameters into the two token lists that surround the audio. build_task_prompt picks a
// task sentence from the model variant and the requested task, adds the keywords that fit, wraps
// the result in a chat or a plain layout and ends with the caller's transcript prefix. The request
// predicates decide which task applies, and check_run_params uses one of them to refuse bad
// combinations without building a prompt. Variants are matched by exact string, so another name
// gets the default wording.
constexpr const char * variant_41 = "granite-speech-4.1-2b";
constexpr const char * variant_plus = "granite-speech-4.1-2b-plus";
constexpr const char * prefix_refused =
    "granite: a transcript prefix is supported in plain transcription only (not "
    "word timestamps or speaker attribution)";

// The leading space is part of the tokenized text, here and in the timestamps sentence; trimming
// it would change the prompt the model receives.
constexpr const char * speaker_sentence = " Speaker attribution: Transcribe and denote who is speaking by "
                                          "adding [Speaker 1]: and [Speaker 2]: tags "
                                          "before speaker turns.";
// Centiseconds means that T:45 marks a word ending at 0.45 s, or 450 ms.
constexpr const char * timestamps_sentence =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
    "centiseconds, e.g. hello [T:45] world [T:82]";
// The dates are fixed text and not taken from the clock, so the prompt tokens don't change from
// day to day.
constexpr const char * plus_system =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
    "Granite, developed by IBM. You are a helpful AI assistant";
constexpr const char * default_system =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";

// The last two sentences differ only in the leading space.
std::string transcription_sentence(const std::string & variant) {
    if (variant == variant_41) {
        return "transcribe the speech with proper punctuation and capitalization.";
    }
    if (variant == variant_plus) {
        return " can you transcribe the speech into a written format?";
    }
    return "can you transcribe the speech into a written format?";
}

bool has_prefix(const murmex_run_params * params) {
    return params != nullptr && params->prefix != nullptr && params->prefix[0] != '\0';
}

// Encodes into a local list first, so a failure leaves out as it was.
murmex_status append_encoded(const Tokenizer & vocab, const std::string & text, std::vector<int32_t> & out) {
    std::vector<int32_t> ids;
    if (const murmex_status s = vocab.encode(text, ids); s != MURMEX_STATUS_OK) {
        return s;
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return MURMEX_STATUS_OK;
}

// The caller's text goes after the assistant's turn opens, so the model continues it. The plain layout
// gets it too: without it the model would transcribe from the start and repeat the prefix.
murmex_status append_transcript_prefix(const Tokenizer & vocab, const murmex_run_params * params, bool plain,
                                       std::vector<int32_t> & suffix) {
    if (!has_prefix(params)) {
        return MURMEX_STATUS_OK;
    }
    // plain is false for translation too, so a prefix combined with a translation is refused here.
    if (!plain) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "%s", prefix_refused);
    }
    std::vector<int32_t> ids;
    if (const murmex_status s = encode_prompt_text(vocab, params->prefix, ids, "prefix");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    return MURMEX_STATUS_OK;
}

} // namespace

// On a model without the feature the request counts as not made, so the run goes on without
// speaker attribution. The task isn't looked at; callers handle diarization combined with
// translation themselves.
bool diarization_requested(const GraniteModel & model, const murmex_run_params * params) {
    return params != nullptr && model.has_feature(MURMEX_FEATURE_DIARIZATION) && params->diarize == 2;
}

// If the model's finest timestamp kind is not word level, this is false even when words were asked
// for, and the prompt falls back to another task.
bool word_timestamps_requested(const GraniteModel & model, const murmex_run_params * params) {
    return params != nullptr && model.capabilities.max_timestamp_kind == MURMEX_TIMESTAMPS_WORD &&
           params->task == MURMEX_TASK_TRANSCRIBE && params->timestamps == MURMEX_TIMESTAMPS_WORD;
}

bool plain_transcription(const GraniteModel & model, const murmex_run_params * params) {
    if (params == nullptr) {
        return true;
    }
    return params->task != MURMEX_TASK_TRANSLATE && !word_timestamps_requested(model, params) &&
           !diarization_requested(model, params);
}

// Matches whole names without regard to case: "ZH-CN" becomes "zh-cn" and gives "Mandarin", while
// "pt-br" matches no entry and gives an empty string.
std::string translation_language(const std::string & target) {
    std::string code = target;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold for non-ASCII bytes.
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    struct Entry {
        const char * names[6];
        const char * language;
    };
    static const Entry table[] = {
        {{"de", "ger", "deu", "german"}, "German"},
        {{"fr", "fra", "fre", "french"}, "French"},
        {{"es", "spa", "spanish"}, "Spanish"},
        {{"pt", "por", "portuguese"}, "Portuguese"},
        {{"ja", "jpn", "japanese"}, "Japanese"},
        {{"it", "ita", "italian"}, "Italian"},
        {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
        {{"en", "eng", "english"}, "English"},
    };
    for (const Entry & e : table) {
        for (const char * name : e.names) {
            // Rows with fewer than six names are filled up with null pointers, and comparing a
            // std::string with null is undefined, so the null test must come first.
            if (name != nullptr && code == name) {
                return e.language;
            }
        }
    }
    return {};
}

// A null session or a session without a model passes as OK, since there is no model to check the
// request against.
murmex_status check_run_params(murmex_session * session, const murmex_run_params & params) {
    if (session == nullptr || session->model == nullptr) {
        return MURMEX_STATUS_OK;
    }
    const auto & model = *static_cast<const GraniteModel *>(session->model);
    const bool diarize = diarization_requested(model, &params);
    // Looks at the raw timestamps field, so a prefix with word timestamps is refused even on a
    // model where word_timestamps_requested would be false.
    if (has_prefix(&params) && (params.timestamps == MURMEX_TIMESTAMPS_WORD || diarize)) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "%s", prefix_refused);
    }
    if (diarize) {
        if (params.task != MURMEX_TASK_TRANSCRIBE) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        // Speaker attribution goes with no timestamps or automatic ones; any explicit kind is
        // refused, word level included.
        if (params.timestamps != MURMEX_TIMESTAMPS_NONE && params.timestamps != MURMEX_TIMESTAMPS_AUTO) {
            return MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS;
        }
    }
    return MURMEX_STATUS_OK;
}

// With null params this builds a plain transcription prompt. Both lists are appended to and not
// cleared, so callers pass empty ones, and after an error they may hold part of a prompt.
murmex_status build_task_prompt(const GraniteModel & model, const murmex_run_params * params,
                                int32_t keyword_budget, std::vector<int32_t> & prefix,
                                std::vector<int32_t> & suffix, int32_t * keyword_tokens) {
    const std::string & variant = model.hparams.variant;
    std::string task = transcription_sentence(variant);
    bool plain = true;
    bool translate = false;
    if (params != nullptr) {
        const bool diarize = diarization_requested(model, params);
        // Translation is tested first and so wins over speaker attribution. The flags set in this
        // chain later decide whether keywords and a transcript prefix are accepted.
        if (params->task == MURMEX_TASK_TRANSLATE) {
            if (params->target_language == nullptr || params->target_language[0] == '\0') {
                return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                                "granite: translate task requires --target-language");
            }
            const std::string name = translation_language(params->target_language);
            if (name.empty()) {
                return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                                "granite: target_language '%s' is not advertised", params->target_language);
            }
            task = "translate the speech to " + name + ".";
            plain = false;
            translate = true;
        } else if (!word_timestamps_requested(model, params)) {
            if (diarize) {
                task = speaker_sentence;
                plain = false;
            }
        } else {
            // Each of the two tasks has its own sentence and the prompt carries just one, so
            // asking for both is an error and neither is dropped silently.
            if (diarize) {
                return log_fail(
                    MURMEX_STATUS_INVALID_ARGUMENT,
                    "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one "
                    "or the other");
            }
            task = timestamps_sentence;
            plain = false;
        }
    }
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    if (!terms.empty()) {
        // Keywords are accepted for plain transcription on each variant and for translation on
        // variant_41 only. Elsewhere they are dropped with a warning and the run continues.
        if (translate && variant != variant_41) {
            log(MURMEX_LOG_WARN,
                "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                terms.size());
        } else if (!plain && !translate) {
            log(MURMEX_LOG_WARN,
                "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                "attribution); ignoring %zu term(s)",
                terms.size());
        } else {
            FittedPrompt fitted;
            const TermListFormat format{" Keywords: ", ", ", ""};
            if (const murmex_status s =
                    fit_prompt_budget(model.vocab, terms, format, "", keyword_budget, "granite", fitted);
                s != MURMEX_STATUS_OK) {
                return s;
            }
            // When no term fits the budget, the task sentence stays as chosen above and
            // *keyword_tokens is left untouched.
            if (fitted.kept_terms > 0) {
                // On this variant, kept keywords also switch the sentence to one with a capital C,
                // so the prompt changes by more than the added list.
                if (variant == variant_plus && !translate) {
                    task = " Can you transcribe the speech into a written format?";
                }
                task += fitted.vocabulary_text;
                if (keyword_tokens != nullptr) {
                    *keyword_tokens = static_cast<int32_t>(fitted.vocabulary_ids.size());
                }
            }
        }
    }

    const SpecialTokens & sp = model.special;
    // The chat layout needs the role marker in the template and both role ids in the vocabulary. A
    // missing id is -1, which must not reach the token list, so such a model gets the plain
    // layout.
    const bool chat = model.chat_template.find("<|start_of_role|>") != std::string::npos &&
                      sp.start_of_role >= 0 && sp.end_of_role >= 0;
    const Tokenizer & vocab = model.vocab;
    if (!chat) {
        if (const murmex_status s = append_encoded(vocab, "USER: ", prefix); s != MURMEX_STATUS_OK) {
            return log_fail(s, "granite: tokenize(prefix) failed");
        }
        if (const murmex_status s = append_encoded(vocab, task + "\n ASSISTANT:", suffix);
            s != MURMEX_STATUS_OK) {
            return log_fail(s, "granite: tokenize(suffix) failed");
        }
        return append_transcript_prefix(vocab, params, plain, suffix);
    }
    const std::string system = variant == variant_plus ? plus_system : default_system;
    murmex_status s = MURMEX_STATUS_OK;
    // Keeps the first error in s and skips later pieces. The role ids are still pushed after a
    // failure, so the lists are valid only once s has been checked below.
    const auto text = [&](std::vector<int32_t> & out, const std::string & piece) {
        if (s == MURMEX_STATUS_OK) {
            s = append_encoded(vocab, piece, out);
        }
    };
    // The prefix holds a complete system turn and opens the user turn, which stays open so that
    // the audio placeholders fall inside it.
    prefix.push_back(sp.start_of_role);
    text(prefix, "system");
    prefix.push_back(sp.end_of_role);
    text(prefix, system);
    prefix.push_back(sp.end_of_text);
    text(prefix, "\n");
    prefix.push_back(sp.start_of_role);
    text(prefix, "user");
    prefix.push_back(sp.end_of_role);
    // The suffix follows the audio directly: it finishes the user turn with the task sentence,
    // then opens the assistant turn and leaves it open for the model's output.
    text(suffix, task);
    suffix.push_back(sp.end_of_text);
    text(suffix, "\n");
    suffix.push_back(sp.start_of_role);
    text(suffix, "assistant");
    suffix.push_back(sp.end_of_role);
    if (s != MURMEX_STATUS_OK) {
        return s;
    }
    return append_transcript_prefix(vocab, params, plain, suffix);
}

} // namespace murmex::granite
