/*
 * Implements the hooks of a scripted streaming family. The test fills the shared Script, the core
 * calls the hooks through one of two ops tables, and each hook reads the script to decide what to
 * write into the session, which status to return and whether to throw. Calling make clears the
 * script, so it has to come before the test's own script settings.
 */
#include "stream_family.h"

#include <new>
#include <stdexcept>

namespace stream_family {
namespace {

murmex_status begin(murmex_session *, const murmex_run_params & params, const murmex_stream_params &) {
    // What the core passed is recorded before the throw or the scripted status, so a failing begin
    // can still be inspected. "(null)" keeps a null pointer apart from an empty string.
    Script & s = script();
    ++s.begins;
    s.seen_language = params.language != nullptr ? params.language : "(null)";
    s.seen_prompt = params.prompt != nullptr ? params.prompt : "(null)";
    s.seen_vocabulary = params.n_vocabulary;
    s.seen_prefix = params.prefix != nullptr;
    if (s.begin_throws) {
        throw std::runtime_error("begin broke");
    }
    return s.begin_status;
}

murmex_status feed(murmex_session * session, const float *, int, murmex_stream_update * update) {
    Script & s = script();
    // With no hypothesis left, the current text is repeated, but without tokens, so the token and
    // word lists end up empty.
    Hypothesis h = s.feeds.empty() ? hypothesis(session->text) : s.feeds.front();
    if (!s.feeds.empty()) {
        s.feeds.pop_front();
    }
    // Both failures come after the hypothesis was taken off the queue and before the session is
    // touched: the next feed moves on, and the old text stays.
    if (h.throw_bad_alloc) {
        throw std::bad_alloc();
    }
    if (h.status != MURMEX_STATUS_OK) {
        return h.status;
    }
    session->text = h.text;
    session->has_result = 1;
    session->tokens.clear();
    session->words.clear();
    for (const std::string & token : h.tokens) {
        murmex::TokenResult t;
        t.text = token;
        session->tokens.push_back(t);
        murmex::WordResult w;
        w.text = token;
        session->words.push_back(w);
    }
    // Copied unchecked, so a test can declare more final tokens than exist and see how the core
    // copes.
    session->final_tokens = h.final_tokens;
    session->final_words = h.final_words;
    if (s.feed_bumps_revision) {
        ++session->revision;
    }
    if (update != nullptr) {
        update->audio_committed_ms = 40;
    }
    return MURMEX_STATUS_OK;
}

murmex_status finalize(murmex_session * session, murmex_stream_update *) {
    Script & s = script();
    // The text is stored even when the scripted status is a failure.
    if (!s.finalize_text.empty()) {
        session->text = s.finalize_text;
        session->has_result = 1;
    }
    return s.finalize_status;
}

void reset(murmex_session *) {
    if (script().reset_throws) {
        throw std::runtime_error("reset broke");
    }
}

int accepts_ext_kind(const murmex_model *, int slot_kind, uint32_t kind) {
    return slot_kind == MURMEX_EXT_STREAM && kind == MURMEX_EXT_KIND_PKST;
}

} // namespace

Script & script() {
    static Script s;
    return s;
}

// The entries are positional and must follow the member order of ArchOps; a null entry is a hook
// this family does not provide.
const murmex::ArchOps agreement_ops = {
    "stream_family", nullptr, nullptr,          nullptr, nullptr, nullptr, begin,   feed,
    finalize,        reset,   accepts_ext_kind, nullptr, nullptr, nullptr, nullptr,
};

// Same hooks as agreement_ops. Only the name differs, and the core picks its commit mode by name.
const murmex::ArchOps finality_ops = {
    "parakeet", nullptr, nullptr,          nullptr, nullptr, nullptr, begin,   feed,
    finalize,   reset,   accepts_ext_kind, nullptr, nullptr, nullptr, nullptr,
};

Fixture make(const murmex::ArchOps & ops, bool streaming) {
    // The script is shared by the whole process, so settings left by an earlier test must be
    // dropped here.
    script() = Script{};
    Fixture f;
    f.model = std::make_unique<murmex_model>();
    f.model->ops = &ops;
    f.model->roles = MURMEX_ROLE_ASR;
    f.model->features = MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_VOCABULARY |
                        MURMEX_FEATURE_INITIAL_PROMPT | MURMEX_FEATURE_CONTEXT_PROMPT |
                        MURMEX_FEATURE_TRANSCRIPT_PREFIX;
    f.model->capabilities.native_sample_rate = 16000;
    f.model->capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_WORD;
    f.model->capabilities.supports_translate = 1;
    f.model->capabilities.supports_streaming = streaming ? 1 : 0;
    f.session = std::make_unique<murmex_session>();
    // A borrowed pointer to the heap object, which stays valid when the Fixture is moved. Fixture
    // declares the model first, so the session is destroyed before it.
    f.session->model = f.model.get();
    return f;
}

} // namespace stream_family
