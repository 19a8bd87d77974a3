#pragma once

// Test helpers around a small model: the log lines the library writes, a temporary file, and a model file
// loaded through the family's own load with a one-thread session.

#include "arch/moonshine_streaming/model.h"
#include "small_model.h"

#include <string>
#include <utility>
#include <vector>

namespace moonshine_streaming_test {

class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines &) = delete;
    LogLines & operator=(const LogLines &) = delete;

    bool contains(const std::string & part, int level) const;
    std::vector<std::pair<int, std::string>> lines;

private:
    static void keep(int level, const char * text, void * self);
};

struct TempFile {
    explicit TempFile(const std::string & name);
    ~TempFile();
    std::string path;
};

struct Loaded {
    Loaded() = default;
    ~Loaded();
    Loaded(const Loaded &) = delete;
    Loaded & operator=(const Loaded &) = delete;

    murmex_status open(const SmallModel & small, int kv_type = 0);
    const murmex::moonshine_streaming::MoonshineStreamingModel & typed() const {
        return *static_cast<const murmex::moonshine_streaming::MoonshineStreamingModel *>(model);
    }
    murmex::moonshine_streaming::MoonshineStreamingSession & session_of() const {
        return *static_cast<murmex::moonshine_streaming::MoonshineStreamingSession *>(session);
    }

    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
};

} // namespace moonshine_streaming_test
