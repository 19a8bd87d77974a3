#pragma once

// One-shot runs: the application's options as the library's run parameters, and the session's result as
// a Transcript.

#include "speech_binding/binding_error.h"
#include "speech_binding/model.h"
#include "speech_binding/text.h"
#include "worker_protocol/records.h"

#include <murmex.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sonvera::murmex_cpp {

// The run parameters with every text they point to. Pinned in place: the record points into it.
struct NativeRunParams {
    NativeRunParams() = default;
    NativeRunParams(const NativeRunParams &) = delete;
    NativeRunParams & operator=(const NativeRunParams &) = delete;

    murmex_run_params params{};
    OptionalCText language;
    OptionalCText target_language;
    std::vector<std::string> vocabulary;
    std::vector<const char *> vocabulary_pointers;
    OptionalCText prompt;
    OptionalCText prefix;
    murmex_whisper_run_ext whisper{};
    OptionalCText whisper_initial_prompt;
};

std::expected<std::unique_ptr<NativeRunParams>, BindingError>
to_native(const worker_protocol::RunOptions & options);

// Refuses counts the library's 32-bit lengths cannot carry.
std::expected<int, BindingError> checked_length(std::size_t count);

std::expected<worker_protocol::Transcript, BindingError>
run(const Session & session, const worker_protocol::RunOptions & options, std::span<const float> samples);

// Whatever the session's last run or stream left; never fails.
worker_protocol::Transcript collect_transcript(const murmex_session * session);

} // namespace sonvera::murmex_cpp
