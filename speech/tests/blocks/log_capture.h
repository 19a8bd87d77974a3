/*
 * Registers a static callback with the object's own address as user data, and stores each line
 * with its level for the substring searches. The destructor unregisters it, so the library does
 * not keep a pointer to a dead object; copying is deleted because the registered address belongs
 * to one object.
 */
#pragma once

// Collects the library's log lines for the lifetime of the object.

#include "murmex.h"

#include <string>
#include <utility>
#include <vector>

namespace blocks_test {

class LogCapture {
public:
    LogCapture() { murmex_log_set(&LogCapture::sink, this); }
    ~LogCapture() { murmex_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    bool contains(const std::string & part) const {
        for (const auto & line : lines) {
            if (line.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The level must be equal, so a match at another level does not count.
    bool contains(int level, const std::string & part) const {
        for (const auto & line : lines) {
            if (line.first == level && line.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::pair<int, std::string>> lines;

private:
    static void sink(int level, const char * text, void * user) {
        static_cast<LogCapture *>(user)->lines.emplace_back(level, text);
    }
};

} // namespace blocks_test
