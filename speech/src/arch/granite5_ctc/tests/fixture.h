#pragma once

// The converted small reference model and its goldens, and model files derived from it with keys or
// tensors changed, for the loading rules.

#include "arch/granite5_ctc/granite5_ctc.h"

#include <ggml.h>
#include <gguf.h>

#include <functional>
#include <string>
#include <vector>

namespace granite5_ctc_test {

const std::string & golden_dir();
std::string small_model_path();

// A GGUF file opened with its data, read only.
class GgufData {
public:
    explicit GgufData(const std::string & path);
    ~GgufData();
    GgufData(const GgufData &) = delete;
    GgufData & operator=(const GgufData &) = delete;
    bool ok() const { return gguf != nullptr; }
    ggml_tensor * tensor(const char * name) const;
    std::vector<float> floats(const char * name) const;
    std::vector<int32_t> ints(const char * name) const;
    std::string str(const char * key) const;

    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

// The small model with `keys` applied to its metadata, `tensors` to its loaded tensors and the `omit`
// tensors left out, written to `path`.
struct Variant {
    std::function<void(gguf_context *)> keys;
    std::function<void(ggml_context *)> tensors;
    std::vector<std::string> omit;
};
bool write_variant(const std::string & path, const Variant & variant);

struct Loaded {
    Loaded() = default;
    ~Loaded();
    Loaded(const Loaded &) = delete;
    Loaded & operator=(const Loaded &) = delete;
    const murmex::granite5_ctc::Granite5CtcModel & get() const {
        return *static_cast<const murmex::granite5_ctc::Granite5CtcModel *>(model);
    }
    murmex_model * model = nullptr;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
};

void load(const std::string & path, Loaded & out);

struct Session {
    Session(murmex_model * model, int threads);
    ~Session();
    Session(const Session &) = delete;
    Session & operator=(const Session &) = delete;
    murmex::granite5_ctc::Granite5CtcSession & get() const {
        return *static_cast<murmex::granite5_ctc::Granite5CtcSession *>(session);
    }
    murmex_session * session = nullptr;
};

} // namespace granite5_ctc_test
