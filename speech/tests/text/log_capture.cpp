/*
 * Routes the library's log callback into the fixture's own `lines` while a test runs. The callback
 * holds that vector's address, so TearDown must unhook it before the fixture is destroyed.
 */
#include "log_capture.h"

#include "murmex.h"

namespace {

void collect(int level, const char * text, void * user_data) {
    static_cast<std::vector<std::pair<int, std::string>> *>(user_data)->emplace_back(level, text);
}

} // namespace

void LogCapture::SetUp() {
    murmex_log_set(collect, &lines);
}

void LogCapture::TearDown() {
    murmex_log_set(nullptr, nullptr);
}

std::vector<std::string> LogCapture::at_level(int level) const {
    std::vector<std::string> out;
    for (const auto & [l, text] : lines) {
        if (l == level)
            out.push_back(text);
    }
    return out;
}
