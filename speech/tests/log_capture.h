/*
 * Records the library's log output so that a test can search it by text, or by level and text. The
 * constructor hands the object's own address to the library, and the static callback turns that
 * address back into the object and appends to its list.
 */
#pragma once

// Installs a log callback that keeps every message for the life of the object.

#include "murmex.h"

#include <string>
#include <utility>
#include <vector>

namespace murmex_test {

class LogCapture {
public:
    LogCapture() { murmex_log_set(&LogCapture::keep, this); }
    // Leaves a null callback behind, not the one that was there before, so captures do not nest:
    // once an inner one ends, the outer one receives nothing more.
    ~LogCapture() { murmex_log_set(nullptr, nullptr); }
    // A copy's destructor would remove the callback while the original still relied on it.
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
    bool contains(int level, const std::string & part) const {
        for (const auto & line : lines) {
            if (line.first == level && line.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    int count_containing(const std::string & part) const {
        int n = 0;
        for (const auto & line : lines) {
            n += line.second.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::vector<std::pair<int, std::string>> lines;

private:
    static void keep(int level, const char * text, void * self) {
        static_cast<LogCapture *>(self)->lines.emplace_back(level, text);
    }
};

} // namespace murmex_test
