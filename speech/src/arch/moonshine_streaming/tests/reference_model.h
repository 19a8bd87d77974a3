#pragma once

// The transformers reference models of tools/reference/moonshine_streaming_reference.py: a converted model
// loaded through the family's own load with a session, and the reference outputs beside it.

#include "arch/moonshine_streaming/model.h"

#include <map>
#include <string>
#include <vector>

namespace moonshine_streaming_test {

struct ReferenceModel {
    ReferenceModel() = default;
    ~ReferenceModel();
    ReferenceModel(const ReferenceModel &) = delete;
    ReferenceModel & operator=(const ReferenceModel &) = delete;

    // NAME-F32.gguf and NAME_reference.gguf of the golden folder.
    bool open(const std::string & name, std::string & why);

    const murmex::moonshine_streaming::MoonshineStreamingModel & typed() const {
        return *static_cast<const murmex::moonshine_streaming::MoonshineStreamingModel *>(model);
    }
    murmex::moonshine_streaming::MoonshineStreamingSession & session_of() const {
        return *static_cast<murmex::moonshine_streaming::MoonshineStreamingSession *>(session);
    }

    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
    std::map<std::string, std::vector<float>> values; // every reference array, integers as floats
};

// sqrt(sum (a - b)^2 / sum b^2); infinity when the sizes differ.
double relative_rms(const std::vector<float> & a, const std::vector<float> & b);

} // namespace moonshine_streaming_test
