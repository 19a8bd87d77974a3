/*
 * Moves bytes between a worker's standard streams and its owner's channels, on one detached thread
 * for each stream. Encoded frames go from a channel to the worker's input, decoded responses go
 * from its output to another channel, and its error text is cut into lines that are logged and
 * kept in a shared NativeOutput. Each thread owns its descriptor and its channel end and gives
 * them up in a chosen order when it stops, since that is how the other side learns of the end.
 */
#include "engine_supervisor/pipe_threads.h"

#include "engine_supervisor/log.h"
#include "utf8/utf8.h"
#include "worker_protocol/frame.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

namespace sonvera::engine_supervisor {
namespace {

// Linux keeps 15 bytes of a thread's name.
void name_this_thread(std::string_view name) {
    // pthread_setname_np refuses a longer name instead of cutting it, and it needs a terminated
    // string, which a view does not promise.
    const std::string kept(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

// The thread constructor throws when the system cannot start one; that becomes an error value, and
// the body is destroyed with what it owns.
template <typename Body> std::expected<void, std::string> start_detached(Body body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error & e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Only the given name is lowered before comparing, so the wanted words must be lower case. Other
// words give nothing, which leaves the default to the caller.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    const auto equals = [&](std::string_view want) {
        if (name.size() != want.size())
            return false;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) != want[i])
                return false;
        return true;
    };
    if (equals("error"))
        return spdlog::level::err;
    if (equals("warn"))
        return spdlog::level::warn;
    if (equals("info"))
        return spdlog::level::info;
    if (equals("debug"))
        return spdlog::level::debug;
    if (equals("trace"))
        return spdlog::level::trace;
    return std::nullopt;
}

// Cuts the worker's standard error into lines. A line longer than the bound is handed on cut, with the
// marker, and the rest of it is dropped up to its line feed.
class StderrLines {
public:
    // State carries over between calls, so a line may arrive in pieces. With the bound of 16384, a
    // line of exactly that length passes whole, while one of 20000 bytes is handed on as its first
    // 16384 plus the marker and the other 3616 are dropped.
    template <typename Handle> void feed(std::string_view bytes, const Handle & handle) {
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            // Without the npos case, end + 1 would wrap to 0 and the loop would take the same
            // bytes again without end.
            bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
            if (!dropping_) {
                // Cannot wrap below zero: pending_ passes the bound only when the marker is added,
                // and is then flushed at once.
                const std::size_t room = max_stderr_line_bytes - pending_.size();
                pending_.append(piece.substr(0, room));
                if (piece.size() > room) {
                    pending_.append(stderr_line_cut_marker);
                    flush(handle);
                    dropping_ = true;
                } else if (end != std::string_view::npos) {
                    flush(handle);
                }
            }
            // Also clears the flag set just above when the overlong piece came with its line feed,
            // so the next line is kept.
            if (end != std::string_view::npos)
                dropping_ = false;
        }
    }
    // Hands on a last line that had no line feed, such as the words of a worker that died while
    // writing.
    template <typename Handle> void finish(const Handle & handle) {
        if (!pending_.empty())
            flush(handle);
    }

private:
    template <typename Handle> void flush(const Handle & handle) {
        handle(std::string_view(pending_));
        pending_.clear();
    }

    std::string pending_;
    bool dropping_ = false;
};

} // namespace

// A record of 0x01, "warn", tab, "gpu", tab, "slow" is logged as "[gpu] slow" at warn; an unknown
// level counts as info. A line with 0x01 but fewer than two tabs is logged whole, yet plain_lines
// still leaves it out.
void handle_worker_stderr_line(std::string_view raw_line, NativeOutput & captured) {
    std::string line = utf8::lossy(raw_line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const std::string_view view(line);
    const std::size_t first_tab = view.find('\t', 1);
    const std::size_t second_tab =
        first_tab == std::string_view::npos ? first_tab : view.find('\t', first_tab + 1);
    if (!view.empty() && view.front() == '\x01' && second_tab != std::string_view::npos) {
        const auto level = level_named(view.substr(1, first_tab - 1)).value_or(spdlog::level::info);
        if (murmex_cpp::log_enabled(level)) {
            const std::string message =
                fmt::format("[{}] {}", view.substr(first_tab + 1, second_tab - first_tab - 1),
                            view.substr(second_tab + 1));
            murmex_cpp::log_record(worker_output_target, level, message);
        }
    } else {
        murmex_cpp::log_record(worker_output_target, spdlog::level::info, view);
    }
    // Stored last because view points into line, and stored even when its level is off in the log.
    captured.append(std::move(line));
}

std::expected<void, std::string> start_stdin_writer(Channel<EncodedFrame>::Receiver requests,
                                                    UniqueFd input) {
    return start_detached([requests = std::move(requests), input = std::move(input)]() mutable {
        name_this_thread("transcribe-worker-in");
        while (auto frame = requests.receive()) {
            if (!worker_protocol::write_all(input.get(), *frame))
                break;
        }
        // Later hand-overs fail from here on, and the worker sees the end of its input.
        requests.reset();
        input.reset();
    });
}

std::expected<void, std::string> start_stdout_reader(Channel<ResponseFrame>::Sender responses,
                                                     UniqueFd output) {
    return start_detached([responses = std::move(responses), output = std::move(output)]() mutable {
        name_this_thread("transcribe-worker-out");
        {
            auto reader = std::make_unique<worker_protocol::FrameReader>(output.get());
            for (;;) {
                auto frame = worker_protocol::read_response_frame(*reader);
                if (!frame) {
                    log(spdlog::level::err, "Transcription worker protocol error: {}", frame.error());
                    break;
                }
                if (!*frame)
                    break;
                if (!responses.send(
                        ResponseFrame{std::move((*frame)->message), std::move((*frame)->samples)}))
                    break;
            }
        }
        // The reader is gone by now, and the channel is let go last, so an owner that sees it end
        // finds the pipe already closed.
        output.reset();
        responses.reset();
    });
}

std::expected<void, std::string> start_stderr_capture(Channel<StderrClosed>::Sender closed,
                                                      std::shared_ptr<NativeOutput> captured,
                                                      UniqueFd errors) {
    return start_detached([closed = std::move(closed), captured = std::move(captured),
                           errors = std::move(errors)]() mutable {
        name_this_thread("transcribe-worker-err");
        {
            std::vector<char> buffer(worker_protocol::reader_buffer_bytes);
            StderrLines lines;
            const auto handle = [&](std::string_view line) { handle_worker_stderr_line(line, *captured); };
            for (;;) {
                const ssize_t got = ::read(errors.get(), buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), handle);
            }
            lines.finish(handle);
        }
        errors.reset();
        // Sent after the last line is stored, so an owner that waits for it can read the complete
        // output.
        closed.send(StderrClosed{});
        captured.reset();
        closed.reset();
    });
}

} // namespace sonvera::engine_supervisor
