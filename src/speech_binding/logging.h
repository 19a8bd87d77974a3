#pragma once

// Log records through the process's logging facade (spdlog), each under its target: one logger per
// target name, sharing the sinks of the default logger, whose level decides what is written.

#include <spdlog/common.h>

#include <string>
#include <string_view>

namespace sonvera::murmex_cpp {

inline constexpr std::string_view native_log_target = "murmex_cpp";

// Whether a record at `level` would be written.
bool log_enabled(spdlog::level::level_enum level);
void log_record(std::string_view target, spdlog::level::level_enum level, std::string_view message);

// While one lives, the first error line the speech library logs on this thread is kept: the library's
// statuses are coarse ("gguf load error"), its log says which tensor or key was wrong.
class NativeErrorCapture {
public:
    NativeErrorCapture();
    ~NativeErrorCapture();
    NativeErrorCapture(const NativeErrorCapture &) = delete;
    NativeErrorCapture & operator=(const NativeErrorCapture &) = delete;
    const std::string & first_error() const { return first_error_; }

private:
    friend void forward_native_log(int level, const char * text, void * user_data);
    NativeErrorCapture * outer_;
    std::string first_error_;
};

// The speech library's log callback: its lines, without their trailing line feeds, under "murmex_cpp".
void forward_native_log(int level, const char * text, void * user_data);

} // namespace sonvera::murmex_cpp
