#pragma once

// A model and one session through the library's function interface, freed in the right order.

#include "murmex.h"

#include <string>
#include <vector>

namespace moonshine_test {

struct LoadedModel {
    LoadedModel() = default;
    ~LoadedModel();
    LoadedModel(const LoadedModel &) = delete;
    LoadedModel & operator=(const LoadedModel &) = delete;

    // Status of the load or of the session's start; the model stays null on failure.
    murmex_status open(const std::string & path, int n_threads = 1, int kv_type = 0);

    // Transcribes through murmex_run; the status lands in `status`.
    std::string transcribe(const std::vector<float> & samples, murmex_status & status);

    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
};

} // namespace moonshine_test
