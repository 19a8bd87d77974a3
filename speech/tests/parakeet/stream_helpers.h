/*
 * Opens golden files, models and sessions for the stream tests and reads back what a stream
 * decoded. A test usually loads a model, makes a session from it, begins a stream and then
 * compares decoded_rows or the encoder output with tensors from a GoldenFile. Loading helpers
 * return null on failure instead of failing the test, so callers check before going on. The casts
 * to the Parakeet session type are unchecked and hold only for sessions of Parakeet models.
 */
#pragma once

// Shared pieces of the stream tests: golden files, sessions with a stream begun, and the session's
// stream state.

#include "arch/parakeet/model.h"
#include "test_helpers.h"

#include <ggml.h>
#include <gguf.h>

#include <string>
#include <vector>

namespace parakeet_test {

namespace pk = murmex::parakeet;

struct GoldenFile {
    explicit GoldenFile(const std::string & path) {
        // The false keeps tensor data from being skipped: the values are read into the ggml
        // context stored in data, which is where floats and tokens find them.
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file(path.c_str(), params);
    }
    ~GoldenFile() {
        if (gguf != nullptr) {
            gguf_free(gguf);
        }
        if (data != nullptr) {
            ggml_free(data);
        }
    }
    // The destructor frees both contexts, so a copy would free them twice.
    GoldenFile(const GoldenFile &) = delete;
    GoldenFile & operator=(const GoldenFile &) = delete;

    // Needs a file that loaded: check ok() before any lookup.
    const ggml_tensor * tensor(const std::string & name) const { return ggml_get_tensor(data, name.c_str()); }
    std::vector<float> floats(const std::string & name) const {
        const ggml_tensor * t = tensor(name);
        if (t == nullptr) {
            return {};
        }
        // The element type is not checked, so the name must belong to a float32 tensor.
        const float * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    }
    int32_t i32(const std::string & key) const {
        const int64_t id = gguf_find_key(gguf, key.c_str());
        // A missing key reads as -1, which the tests can tell from a count.
        return id < 0 ? -1 : gguf_get_val_i32(gguf, id);
    }
    // Rows of (token id, frame).
    std::vector<std::pair<int32_t, int32_t>> tokens(const std::string & name) const {
        std::vector<std::pair<int32_t, int32_t>> rows;
        const ggml_tensor * t = tensor(name);
        if (t == nullptr) {
            return rows;
        }
        const auto * p = static_cast<const int32_t *>(t->data);
        // Values come in threes, of which the first two are kept. An incomplete last group is
        // ignored: seven values give two rows.
        for (int64_t i = 0; i + 2 < ggml_nelements(t); i += 3) {
            rows.emplace_back(p[i], p[i + 1]);
        }
        return rows;
    }
    bool ok() const { return gguf != nullptr && data != nullptr; }

    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

inline std::vector<std::pair<int32_t, int32_t>> decoded_rows(const murmex_session * s) {
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (const pk::DecodedToken & d : static_cast<const pk::ParakeetSession *>(s)->decoded) {
        rows.emplace_back(d.token_id, d.frame);
    }
    return rows;
}

inline pk::ParakeetSession & parakeet_session(const SessionPtr & s) {
    return *static_cast<pk::ParakeetSession *>(s.get());
}

inline SessionPtr new_session(const ModelPtr & model, int threads = 1) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * raw = nullptr;
    // Accepts a null model, so a failed load can be passed straight in and tested once, on the
    // session.
    if (model == nullptr || murmex_session_init(model.get(), &sp, &raw) != MURMEX_STATUS_OK) {
        return nullptr;
    }
    return SessionPtr(raw);
}

// Begins a stream with the given extension record (or none).
inline murmex_status begin_stream(const SessionPtr & s, const void * ext, const murmex_run_params * rp = nullptr) {
    murmex_stream_params sp;
    murmex_stream_params_init(&sp);
    // With a null extension the library chooses the kind of stream by its defaults.
    sp.ext = ext;
    return murmex_stream_begin(s.get(), rp, &sp);
}

inline murmex_status begin_cache_aware(const SessionPtr & s, int32_t right) {
    murmex_parakeet_stream_ext ext;
    murmex_parakeet_stream_ext_init(&ext);
    ext.att_context_right = right;
    return begin_stream(s, &ext);
}

inline ModelPtr load_model_file(const std::string & path) {
    murmex_model * model = nullptr;
    if (murmex_model_load_file(path.c_str(), nullptr, &model) != MURMEX_STATUS_OK) {
        return nullptr;
    }
    return ModelPtr(model);
}

// Largest |a - b| over the largest |b|.
inline double relative_error(const std::vector<float> & a, const std::vector<float> & b) {
    // Different sizes or an empty reference give an error larger than any tolerance. Because
    // floats returns an empty list for a missing tensor, a misspelt golden name fails instead of
    // passing as equal.
    if (a.size() != b.size() || b.empty()) {
        return 1e30;
    }
    double diff = 0.0, scale = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, std::abs(static_cast<double>(a[i]) - b[i]));
        scale = std::max(scale, std::abs(static_cast<double>(b[i])));
    }
    // With a reference of zeros there is nothing to divide by, so the absolute difference is
    // returned.
    return scale > 0.0 ? diff / scale : diff;
}

} // namespace parakeet_test
