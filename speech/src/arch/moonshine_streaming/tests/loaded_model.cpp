/*
 * Puts a small model on disk, loads it and captures the log meanwhile. Loaded::open writes the
 * model to a TempFile, loads it on the CPU and then makes a one-thread session; the first step
 * that fails ends the chain and its status is returned. Whatever was made by then stays in the
 * object and is freed by its destructor. LogLines registers itself as the library's log target, so
 * one instance at a time can collect.
 */
#include "loaded_model.h"

#include "core/gguf_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace moonshine_streaming_test {

namespace ms = murmex::moonshine_streaming;

LogLines::LogLines() {
    murmex_log_set(&LogLines::keep, this);
}

LogLines::~LogLines() {
    murmex_log_set(nullptr, nullptr);
}

bool LogLines::contains(const std::string & part, int level) const {
    for (const auto & [l, text] : lines) {
        if (l == level && text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void LogLines::keep(int level, const char * text, void * self) {
    static_cast<LogLines *>(self)->lines.emplace_back(level, text);
}

// The process id keeps test programs that run side by side apart. Within one process the same name
// gives the same path, so two live objects must not share a name.
TempFile::TempFile(const std::string & name)
    : path((std::filesystem::temp_directory_path() /
            ("moonshine-streaming-" + std::to_string(getpid()) + "-" + name))
               .string()) {}

TempFile::~TempFile() {
    std::filesystem::remove(path);
}

Loaded::~Loaded() {
    murmex_session_free(session);
    murmex_model_free(model);
}

murmex_status Loaded::open(const SmallModel & small, int kv_type) {
    TempFile file("model.gguf");
    std::string why;
    if (!small.write(file.path, why)) {
        ADD_FAILURE() << why;
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The family's own load, so the checks of a single family are reached directly.
    murmex::GgufFile gguf;
    murmex_status status = murmex::GgufFile::open(gguf, file.path.c_str());
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    if ((status = ms::load_model(gguf, load, &model)) != MURMEX_STATUS_OK) {
        return status;
    }
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 1;
    params.kv_type = static_cast<uint32_t>(kv_type);
    return ms::init_context(model, &params, &session);
}

} // namespace moonshine_streaming_test
