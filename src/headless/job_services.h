#pragma once

#include "managers/model/model_info.h"
#include "worker_protocol/records.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::headless {

// A transcription's text; `cut` tells when a decoder guard stopped it short.
struct BatchText {
    std::string text;
    worker_protocol::OutputCut cut = worker_protocol::OutputCut::None;
};

// The batch path as the application runs it for a recording: load a model, transcribe samples,
// unload. The transcription manager provides it; tests use a double.
class BatchTranscriber {
public:
    virtual ~BatchTranscriber() = default;
    // Absent `device_index`: the accelerator setting decides.
    virtual std::expected<void, std::string> load_model(const std::string & model_id,
                                                        std::optional<std::uint64_t> device_index) = 0;
    virtual std::optional<worker_protocol::LoadedInfo> loaded_model_info() const = 0;
    // 16 kHz mono samples; empty audio gives an empty text.
    virtual std::expected<BatchText, std::string>
    transcribe(std::vector<float> samples, std::chrono::steady_clock::time_point started) = 0;
    // Failures are not the job's concern.
    virtual void unload_model() = 0;
};

// Everything a headless job asks of the application.
class JobServices {
public:
    virtual ~JobServices() = default;
    virtual std::expected<std::vector<worker_protocol::DeviceInfo>, std::string> list_compute_devices() = 0;
    virtual std::vector<models::ModelInfo> available_models() = 0;
    // Why a downloaded model cannot be used (an empty file, one the speech library refuses); nothing when
    // it loads.
    virtual std::optional<std::string> unusable_reason(const models::ModelInfo & model) = 0;
    // The `selected_model` setting; empty when none is chosen.
    virtual std::string selected_model() = 0;
    virtual BatchTranscriber & transcriber() = 0;
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

} // namespace sonvera::headless
