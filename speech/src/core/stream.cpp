// The stream entry points: the checks at the start of a stream, the guard around every family call, and
// the state machine idle -> active -> finalized or failed.
#include "core/guard.h"
#include "core/model.h"
#include "core/records.h"
#include "core/run_validation.h"
#include "core/session.h"
#include "core/stream_commit.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace murmex {
namespace {

// A failing or throwing family call leaves the stream failed with its status recorded.
template <class Call>
murmex_status call_family(murmex_session & session, const char * entry_point, Call && call) {
    // Only the family's own calls go through here. Refused arguments and failed preparation return
    // without touching the state, so the caller can correct the request and try again.
    const murmex_status status = guarded(entry_point, call);
    if (status != MURMEX_STATUS_OK) {
        session.stream_state = MURMEX_STREAM_FAILED;
        session.last_stream_status = status;
    }
    return status;
}

// Zeroes the caller's update record, keeping its size. False when it is too small.
bool clear_update(murmex_stream_update * update) {
    // A null record is fine and means the caller wants no update.
    return update == nullptr || write_record(murmex_stream_update{}, update, MURMEX_STREAM_UPDATE_MIN_SIZE);
}

// The comparison is negated so that NaN, for which every ordered comparison is false, is rejected
// along with both infinities.
bool all_finite(const float * samples, int count) {
    for (int i = 0; i < count; ++i) {
        if (!(std::fabs(samples[i]) <= std::numeric_limits<float>::max())) {
            return false;
        }
    }
    return true;
}

// Steps that may throw before the family is reached: validation and the session's own copies.
murmex_status prepare_stream(murmex_session & session, murmex_run_params & copy,
                             const murmex_stream_params & stream) {
    // The order matters: all checks and all copies come first, and the session's fields are
    // overwritten only once nothing is left to refuse. `copy` is changed on the way and ends up
    // pointing at texts the session owns.
    const murmex_model & model = *session.model;
    if (const murmex_status status = validate_run_params(model, copy); status != MURMEX_STATUS_OK) {
        return status;
    }
    if (copy.task == MURMEX_TASK_TRANSLATE || copy.task == MURMEX_TASK_INSTRUCT) {
        return MURMEX_STATUS_UNSUPPORTED_TASK;
    }
    // An empty prefix is treated as none and passes; the pointer is dropped further down.
    if (copy.prefix != nullptr && copy.prefix[0] != '\0') {
        log(MURMEX_LOG_ERROR, "murmex_stream_begin: a transcript prefix is not accepted for streaming");
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (stream.ext != nullptr) {
        const auto * header = static_cast<const murmex_ext_header *>(stream.ext);
        // The size is checked before the kind is used, so a record too short to hold a full header
        // is turned away first.
        if (header->struct_size < sizeof(murmex_ext_header)) {
            return MURMEX_STATUS_BAD_STRUCT_SIZE;
        }
        if (murmex_model_accepts_ext_kind(session.model, MURMEX_EXT_STREAM, header->kind) == 0) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    warn_unsupported_controls(model, copy);
    // Runs before the family's check and before the copies below, so both see the prompting fields
    // as already cleaned for this model.
    if (const murmex_status status = sanitize_prompting(model, copy); status != MURMEX_STATUS_OK) {
        return status;
    }
    // This hook is optional. It gets a session whose previous results are still in place, since
    // clear_results runs later.
    if (model.ops->stream_check != nullptr) {
        if (const murmex_status status = model.ops->stream_check(&session, copy, stream);
            status != MURMEX_STATUS_OK) {
            return status;
        }
    }

    // The family may keep these pointers for the whole stream; the caller's texts may not live that long.
    // Everything that can fail is made before the session changes, so a failed begin leaves it idle.
    std::string language = copy.language != nullptr ? copy.language : "";
    // Null becomes an empty string here; whether the pointer was null is still known from `copy`
    // and is put back when the pointers are replaced.
    std::string target_language = copy.target_language != nullptr ? copy.target_language : "";
    std::string prompt = copy.prompt != nullptr ? copy.prompt : "";
    std::vector<std::string> vocabulary;
    // Null and empty terms are skipped, so the count can shrink: "a", null and "" leave one term.
    // A null list gives no terms whatever n_vocabulary says.
    for (int i = 0; copy.vocabulary != nullptr && i < copy.n_vocabulary; ++i) {
        if (copy.vocabulary[i] != nullptr && copy.vocabulary[i][0] != '\0') {
            vocabulary.emplace_back(copy.vocabulary[i]);
        }
    }
    // Filled only once `vocabulary` is complete: growing it could move the strings, and short ones
    // keep their characters inside the string object, so earlier pointers would dangle.
    std::vector<const char *> vocabulary_ptrs;
    vocabulary_ptrs.reserve(vocabulary.size());
    for (const std::string & term : vocabulary) {
        vocabulary_ptrs.push_back(term.c_str());
    }

    // Must come before the assignments below, because it also zeroes commit_policy and
    // agreement_count.
    session.clear_results();
    session.aborted = 0;
    session.truncated = 0;
    session.repetition = 0;
    session.mel_us = session.encode_us = session.decode_us = 0;
    session.commit_policy = static_cast<int32_t>(stream.commit_policy);
    session.agreement_count = static_cast<int32_t>(stream.stable_prefix_agreement_n);
    session.language_copy = std::move(language);
    session.target_language_copy = std::move(target_language);
    session.prompt_copy = std::move(prompt);
    // Moving the vector hands over its storage without moving the strings, so the pointers
    // gathered above stay valid.
    session.vocabulary_copies = std::move(vocabulary);
    session.vocabulary_ptrs = std::move(vocabulary_ptrs);
    // The pointers are taken from the session's members, after the moves, since a moved short
    // string has a new address. Null stays null, so the family can still tell an absent language
    // from an empty one.
    copy.language = copy.language != nullptr ? session.language_copy.c_str() : nullptr;
    copy.target_language = copy.target_language != nullptr ? session.target_language_copy.c_str() : nullptr;
    copy.prompt = copy.prompt != nullptr ? session.prompt_copy.c_str() : nullptr;
    // These pointers hold until the next begin replaces the copies; clear_results does not touch
    // them.
    copy.vocabulary = session.vocabulary_ptrs.empty() ? nullptr : session.vocabulary_ptrs.data();
    copy.n_vocabulary = static_cast<int32_t>(session.vocabulary_ptrs.size());
    // These two would still point into the caller's memory, so they are cleared. The stream's own
    // `ext` is separate and still reaches the family.
    copy.prefix = nullptr;
    copy.ext = nullptr;
    // Set before the family's stream_begin runs, so the family starts on an active session; if it
    // fails, call_family turns this into failed.
    session.stream_state = MURMEX_STREAM_ACTIVE;
    return MURMEX_STATUS_OK;
}

// What the session showed before a family call, handed to stream_fill_update afterwards. The text
// is a full copy, because the family may rewrite session.text in place.
struct Before {
    int32_t revision;
    std::string text;
    uint8_t has_result;
};

Before remember(const murmex_session & session) {
    return {session.revision, session.text, session.has_result};
}

} // namespace
} // namespace murmex

extern "C" {

murmex_status murmex_stream_begin(murmex_session * session, const murmex_run_params * params,
                                  const murmex_stream_params * stream_params) {
    if (session == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Starts from the library's defaults, which are what a null `params` means.
    murmex_run_params copy;
    murmex_run_params_init(&copy);
    if (params != nullptr && !murmex::read_record(params, MURMEX_RUN_PARAMS_MIN_SIZE, copy)) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    // Only the bytes the caller's size covers are read; the family sees this copy, never the caller's memory.
    murmex_stream_params stream{};
    murmex_stream_params_init(&stream);
    if (stream_params != nullptr) {
        // When the caller gives a record, it is read over zeros instead of over the defaults set
        // above.
        stream = murmex_stream_params{};
        if (!murmex::read_record(stream_params, MURMEX_STREAM_PARAMS_MIN_SIZE, stream)) {
            return MURMEX_STATUS_BAD_STRUCT_SIZE;
        }
    }
    // An agreement count of 32 is still accepted, 33 is not.
    if (stream.commit_policy > MURMEX_COMMIT_STABLE_PREFIX || stream.stable_prefix_agreement_n > 32) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Only a running stream blocks a new one; after a finalized or failed stream, begin works
    // without a reset in between.
    if (session->stream_state == MURMEX_STREAM_ACTIVE) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const murmex_model * model = session->model;
    // Feed and finalize are required here as well, so a stream never starts that could not be fed
    // or ended.
    if (model == nullptr || model->ops == nullptr || model->capabilities.supports_streaming != 1 ||
        model->ops->stream_begin == nullptr || model->ops->stream_feed == nullptr ||
        model->ops->stream_finalize == nullptr) {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    // Uses the plain guard and not call_family, so a refusal during preparation does not mark the
    // stream failed.
    const murmex_status prepared = murmex::guarded(
        "murmex_stream_begin", [&] { return murmex::prepare_stream(*session, copy, stream); });
    if (prepared != MURMEX_STATUS_OK) {
        return prepared;
    }
    return murmex::call_family(*session, "murmex_stream_begin",
                               [&] { return model->ops->stream_begin(session, copy, stream); });
}

murmex_status murmex_stream_feed(murmex_session * session, const float * samples, int n_samples,
                                 murmex_stream_update * update) {
    // Comes before the argument checks, so even a refused call leaves the caller a zeroed update
    // and not values from an earlier feed.
    if (!murmex::clear_update(update)) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    // The null and count checks stand ahead of all_finite, which reads the samples. A refusal here
    // leaves the stream active, and the same session can be fed again.
    if (session == nullptr || samples == nullptr || n_samples <= 0 ||
        session->stream_state != MURMEX_STREAM_ACTIVE || !murmex::all_finite(samples, n_samples)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const murmex_model * model = session->model;
    if (model == nullptr || model->ops == nullptr || model->ops->stream_feed == nullptr) {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    // Taken before the family runs, since afterwards the old revision and text are gone.
    const murmex::Before before = murmex::remember(*session);
    const murmex_status status = murmex::call_family(*session, "murmex_stream_feed", [&] {
        return model->ops->stream_feed(session, samples, n_samples, update);
    });
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    return murmex::guarded("murmex_stream_feed", [&] {
        const murmex::CommitChange change = murmex::stream_commit(*session, false);
        const bool on_finalize = session->commit_policy == MURMEX_COMMIT_ON_FINALIZE;
        // Under this policy nothing counts as final until finalize. The counts are zeroed after
        // stream_commit, which may have set them, and before the update is filled from the
        // session.
        if (on_finalize) {
            session->final_segments = session->final_words = session->final_tokens = 0;
        }
        murmex::stream_fill_update(*session, update, before.revision, before.text, before.has_result, change);
        // Zeroed after the fill, which would otherwise overwrite it, so that the committed audio
        // agrees with the zero counts.
        if (on_finalize && update != nullptr) {
            update->audio_committed_ms = 0;
        }
        return MURMEX_STATUS_OK;
    });
}

murmex_status murmex_stream_finalize(murmex_session * session, murmex_stream_update * update) {
    if (!murmex::clear_update(update)) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    if (session == nullptr || session->stream_state != MURMEX_STREAM_ACTIVE) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const murmex_model * model = session->model;
    if (model == nullptr || model->ops == nullptr || model->ops->stream_finalize == nullptr) {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    const murmex::Before before = murmex::remember(*session);
    const murmex_status status = murmex::call_family(
        *session, "murmex_stream_finalize", [&] { return model->ops->stream_finalize(session, update); });
    // Set ahead of the status check, so the update is marked final even when the family's finalize
    // failed.
    if (update != nullptr) {
        update->is_final = 1;
    }
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    return murmex::guarded("murmex_stream_finalize", [&] {
        // Passing true marks this as the closing commit, where feed passes false.
        const murmex::CommitChange change = murmex::stream_commit(*session, true);
        murmex::stream_fill_update(*session, update, before.revision, before.text, before.has_result, change);
        // Comes last, so the state changes only after the commit and the update have both gone
        // through.
        session->stream_state = MURMEX_STREAM_FINALIZED;
        return MURMEX_STATUS_OK;
    });
}

void murmex_stream_reset(murmex_session * session) {
    if (session == nullptr) {
        return;
    }
    // An exception from the family's reset is held back so that the session is still cleared and
    // returned to idle. It is rethrown afterwards inside guarded_teardown, as this function has no
    // status to return.
    std::exception_ptr held;
    const murmex_model * model = session->model;
    if (model != nullptr && model->ops != nullptr && model->ops->stream_reset != nullptr) {
        try {
            model->ops->stream_reset(session);
        } catch (...) {
            held = std::current_exception();
        }
    }
    session->clear_results();
    session->stream_state = MURMEX_STREAM_IDLE;
    // clear_results leaves this flag alone, so it is cleared separately.
    session->aborted = 0;
    if (held) {
        murmex::guarded_teardown("murmex_stream_reset", [&] { std::rethrow_exception(held); });
    }
}

int murmex_stream_get_state(const murmex_session * session) {
    // A null session reads as idle.
    return session != nullptr ? session->stream_state : MURMEX_STREAM_IDLE;
}

murmex_status murmex_stream_get_text(const murmex_session * session, murmex_stream_text * text) {
    if (text == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (text->struct_size < MURMEX_STREAM_TEXT_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    murmex_stream_text image{};
    // The texts start as empty strings, so a caller with no session or no result yet gets valid
    // pointers and zero lengths, not nulls.
    image.text = image.committed = image.tentative = "";
    if (session != nullptr && session->has_result == 1) {
        // These point into the session's own strings and hold only until a later call changes or
        // clears them.
        image.text = session->text.c_str();
        image.text_len = session->text.size();
        image.committed = session->committed.c_str();
        image.committed_len = session->committed.size();
        image.tentative = session->tentative.c_str();
        image.tentative_len = session->tentative.size();
        // Capped because the text may have become shorter than the stable length: 12 stable bytes
        // with a text of 9 gives 9.
        image.stable_len = std::min<uint64_t>(session->text.size(), session->stable_len);
    }
    murmex::write_record(image, text, MURMEX_STREAM_TEXT_MIN_SIZE);
    return MURMEX_STATUS_OK;
}

} // extern "C"
