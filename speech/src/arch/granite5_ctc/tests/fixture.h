#pragma once

// The converted small reference model and its goldens, and model files derived from it with keys or
// tensors changed, for the loading rules.

#include "arch/granite5_ctc/granite5_ctc.h"

#include "gguf_edit.h"

#include <ggml.h>
#include <gguf.h>

#include <string>
#include <vector>

namespace granite5_ctc_test {

const std::string & golden_dir();
std::string small_model_path();

using murmex_test::GgufData;
using Variant = murmex_test::GgufEdit;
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
