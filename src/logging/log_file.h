#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace sonvera::logging {

inline constexpr std::uint64_t log_file_size_limit = 500'000;

// The log file, opened for appending. Only the rotating owner keeps it under the limit: before a write
// that would take a non-empty file past it, and at opening when it is already at the limit, the file
// is deleted and started afresh. Anyone else only appends, and reopens the path when the owner has
// replaced the file. Failures drop the record; logging never stops the program.
class LogFile {
public:
    LogFile(std::filesystem::path path, bool rotates, std::uint64_t limit = log_file_size_limit);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile & operator=(const LogFile &) = delete;

    // Writes `bytes` whole (a line and its line end).
    void append(std::string_view bytes);
    bool is_open() const { return fd_ >= 0; }

private:
    void open();
    void start_fresh();

    std::filesystem::path path_;
    bool rotates_;
    std::uint64_t limit_;
    int fd_ = -1;
};

// Takes the rotation right for the log folder: held while the descriptor stays open, so only one
// process (the running application, or a job started without one) ever deletes the log. Answers the
// descriptor of the held lock, or -1 when another process holds it.
int claim_log_rotation(const std::filesystem::path & log_dir);

} // namespace sonvera::logging
