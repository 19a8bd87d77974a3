/*
 * Runs language identification through the library and copies the outcome into plain C++ values. A
 * session pairs the library handle with a share of its model, and langid_run checks its input,
 * takes the model's lock, runs the detector and reads the candidates back. The lock and the
 * model's stream flag are shared with other users of that model, so a run is refused while a
 * stream is active.
 */
#include "speech_binding/langid.h"

#include "speech_binding/text.h"

#include <murmex.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

namespace sonvera::murmex_cpp {

LangIdSession::~LangIdSession() {
    // Null after a move, when another session owns the handle.
    if (handle_ != nullptr)
        murmex_langid_session_free(handle_);
}

LangIdSession::LangIdSession(LangIdSession && other) noexcept
    : model_(std::move(other.model_)), handle_(std::exchange(other.handle_, nullptr)) {}

LangIdSession & LangIdSession::operator=(LangIdSession && other) noexcept {
    if (this != &other) {
        // The old handle is freed while model_ still holds the old model; replacing the model
        // first could release it under a live session. The self-check keeps a session from freeing
        // its own handle.
        if (handle_ != nullptr)
            murmex_langid_session_free(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        model_ = std::move(other.model_);
    }
    return *this;
}

std::expected<LangIdSession, BindingError> langid_session_init(const Model & model) {
    murmex_langid_session_params params;
    murmex_langid_session_params_init(&params);
    params.n_threads = 0;
    murmex_langid_session * handle = nullptr;
    if (const murmex_status status = murmex_langid_session_init(model->handle, &params, &handle);
        status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "langid session init"));
    // The session stores its own copy of the Model beside the handle, so the caller's may go
    // first.
    return LangIdSession(model, handle);
}

std::expected<LangIdResult, BindingError> langid_run(LangIdSession & session, std::span<const float> samples,
                                                     const std::optional<std::vector<std::string>> & allowed) {
    // An absent list and an empty one differ: absent leaves the library's default in place, empty
    // is an error.
    if (allowed && allowed->empty())
        return std::unexpected(
            BindingError::of(ErrorKind::InvalidArgument, "allowed is empty; pass None for every label"));
    std::vector<std::string> codes;
    std::vector<const char *> pointers;
    if (allowed) {
        codes.reserve(allowed->size());
        for (const std::string & code : *allowed) {
            auto c = to_c_text(std::string_view(code));
            if (!c)
                return std::unexpected(std::move(c.error()));
            codes.push_back(std::move(*c));
        }
        // Pointers are taken only once codes is complete, because moving a short string can move
        // its characters. Both vectors must stay unchanged until the run has finished, since
        // params points into them.
        for (const std::string & code : codes)
            pointers.push_back(code.c_str());
    }
    murmex_langid_params params;
    murmex_langid_params_init(&params);
    if (allowed) {
        // The count is narrowed to 32 bits below, so anything above INT_MAX is refused here
        // instead of wrapping.
        if (pointers.size() > static_cast<std::size_t>(INT_MAX))
            return std::unexpected(BindingError::of(ErrorKind::InvalidArgument, "allowed list too long"));
        params.allowed = pointers.data();
        params.n_allowed = static_cast<std::int32_t>(pointers.size());
    }
    // The library takes the sample count as an int: 2147483647 passes, one more is refused.
    if (samples.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(BindingError::of(ErrorKind::InvalidArgument,
                                                fmt::format("length {} exceeds i32::MAX", samples.size())));

    const Model & model = session.model();
    // Held until the function returns, so it covers the flag check, the run and the reading of the
    // results. Another caller that takes this lock cannot come in between.
    std::lock_guard lock(model->lock);
    if (model->stream_active)
        return std::unexpected(BindingError::of(
            ErrorKind::Busy, "a stream is active on this model; finish or drop it before langid run()"));
    if (const murmex_status status = murmex_langid_run(session.handle(), samples.data(),
                                                       static_cast<int>(samples.size()), &params);
        status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "langid run"));
    murmex_langid_result result;
    murmex_langid_result_init(&result);
    if (const murmex_status status = murmex_langid_get_result(session.handle(), &result);
        status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "langid result"));
    LangIdResult out;
    out.allowed_mass = result.allowed_mass;
    // A negative count is raised to 0 here, because cast to size_t it would ask for an enormous
    // reservation; the loop then runs zero times.
    out.candidates.reserve(static_cast<std::size_t>(std::max(result.n_candidates, 0)));
    for (int i = 0; i < result.n_candidates; ++i) {
        murmex_langid_candidate c;
        murmex_langid_candidate_init(&c);
        murmex_langid_get_candidate(session.handle(), i, &c);
        // Code and name become owned strings, so the result does not depend on the session
        // afterwards. The library's candidate order is kept.
        out.candidates.push_back({c.label_index, from_c_text(c.code), from_c_text(c.name), c.prob, c.logit});
    }
    return out;
}

} // namespace sonvera::murmex_cpp
