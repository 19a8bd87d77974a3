#pragma once

// Spoken-language identification on a detector model: one session per model, one run per utterance.

#include "speech_binding/binding_error.h"
#include "speech_binding/model.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct murmex_langid_session;

namespace sonvera::murmex_cpp {

// Frees the library session before the model share goes.
class LangIdSession {
public:
    LangIdSession(Model model, murmex_langid_session * handle) : model_(std::move(model)), handle_(handle) {}
    ~LangIdSession();
    LangIdSession(LangIdSession && other) noexcept;
    LangIdSession & operator=(LangIdSession && other) noexcept;
    LangIdSession(const LangIdSession &) = delete;
    LangIdSession & operator=(const LangIdSession &) = delete;

    murmex_langid_session * handle() const { return handle_; }
    const Model & model() const { return model_; }

private:
    Model model_;
    murmex_langid_session * handle_;
};

struct LangIdCandidate {
    std::int32_t label_index = 0;
    std::string code;
    std::string name;
    float probability = 0.0f;
    float logit = 0.0f;
};

struct LangIdResult {
    std::vector<LangIdCandidate> candidates; // most probable first
    float allowed_mass = 0.0f;
};

std::expected<LangIdSession, BindingError> langid_session_init(const Model & model);
// `allowed` absent: every label; present and empty is refused.
std::expected<LangIdResult, BindingError> langid_run(LangIdSession & session, std::span<const float> samples,
                                                     const std::optional<std::vector<std::string>> & allowed);

} // namespace sonvera::murmex_cpp
