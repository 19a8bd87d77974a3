#pragma once

// The last lines the worker wrote to its standard error, kept for crash and hang reports.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace sonvera::engine_supervisor {

class NativeOutput {
public:
    static constexpr std::size_t capacity = 64;

    void append(std::string line) {
        std::lock_guard lock(mutex_);
        if (lines_.size() == capacity)
            lines_.pop_front();
        lines_.push_back(std::move(line));
    }
    // Oldest first, without the worker's structured log records (lines that begin with 0x01).
    std::vector<std::string> plain_lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto & line : lines_)
            if (line.empty() || line.front() != '\x01')
                out.push_back(line);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

} // namespace sonvera::engine_supervisor
