/*
 * Runs a checkpoint conversion in a child process and turns its reports and its end into one
 * result. The calling thread starts the child with its limits, then polls its output and error
 * streams, looking for a cancel and the deadline on each turn, until both streams close. Only then
 * is the child reaped and its status judged together with what it reported. Two owners clean up on
 * every return, one for the temporary folder and one for the process, while the output files are
 * removed explicitly on cancel and failure.
 */
#include "convert_child/conversion_process.h"

#include "convert_child/child_arguments.h"
#include "convert_child/child_messages.h"
#include "engine_supervisor/child_process.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace sonvera::convert_child {
namespace {

namespace fs = std::filesystem;
using engine_supervisor::ChildRecord;
using engine_supervisor::UniqueFd;
using steady = std::chrono::steady_clock;

// Bounds the unfinished line held in memory when a child writes without ever sending a newline.
constexpr std::size_t longest_line = 4096;
constexpr std::size_t kept_error_output = 2048;

// A folder only this conversion uses; removed with everything in it when the owner goes.
class PrivateTempFolder {
public:
    static std::expected<PrivateTempFolder, std::string> create() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec)
            return std::unexpected(fmt::format("no temporary folder: {}", ec.message()));
        std::string name = (base / "sonvera-convert-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so name holds the real path afterwards.
        // It creates the folder itself, open to its owner only.
        if (::mkdtemp(name.data()) == nullptr)
            return std::unexpected(fmt::format("its temporary folder could not be made: {}",
                                               engine_supervisor::os_error_text(errno)));
        return PrivateTempFolder(name);
    }
    // The source must be left with an empty path, or its destructor would delete the folder that
    // the new owner still uses.
    PrivateTempFolder(PrivateTempFolder && other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateTempFolder & operator=(PrivateTempFolder &&) = delete;
    ~PrivateTempFolder() {
        if (path_.empty())
            return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path & path() const { return path_; }

private:
    explicit PrivateTempFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// The child from its start to its reaping: killed and waited for on every way out.
struct RunningChild {
    ChildRecord record;
    ~RunningChild() { end(); }
    void end() {
        // A record with a status has been reaped, and its process id may already belong to another
        // process, so it must not be killed again. This also makes a second call harmless, such as
        // the destructor after an explicit end().
        if (record.pid <= 0 || record.status)
            return;
        engine_supervisor::kill_child(record);
        engine_supervisor::wait_for_child_blocking(record);
    }
};

// The partial file has the full output name plus a suffix: model.bin goes with model.bin.partial.
// Files that do not exist are no error.
void remove_outputs(const fs::path & output) {
    std::error_code ignored;
    fs::remove(output, ignored);
    fs::remove(fs::path(output.string() + ".partial"), ignored);
}

// Rounds down to units of 2^20 bytes, so 5000000 bytes read as 4 MB.
std::string size_words(std::uint64_t bytes) {
    return bytes < (1u << 20) ? fmt::format("{} bytes", bytes) : fmt::format("{} MB", bytes >> 20);
}

// Below two minutes the seconds are kept, so 119 gives "119 s", while 150 gives "2 minutes".
std::string duration_words(std::chrono::seconds time) {
    if (time.count() >= 120)
        return fmt::format("{} minutes", time.count() / 60);
    return fmt::format("{} s", time.count());
}

// The last line the child wrote on its error stream, for reasons such as an uncaught exception.
std::string last_error_line(const std::string & captured) {
    std::string_view text = captured;
    // Trailing line ends go first; otherwise "a\nb\n" would give an empty last line instead of
    // "b".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    const auto newline = text.find_last_of('\n');
    return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

// The system sends SIGXCPU and SIGXFSZ to a process that passes its processor-time or file-size
// limit, so those two can name the limit. A kill for a cancel or the deadline never gets here,
// because those paths return earlier; SIGKILL here came from elsewhere.
std::string reason_for_status(int status, const ConversionLimits & limits, const std::string & stderr_text) {
    const std::string how = engine_supervisor::exit_status_text(status);
    if (WIFSIGNALED(status)) {
        switch (WTERMSIG(status)) {
        case SIGXCPU:
            return fmt::format("the converter used more than its {} of processor time",
                               duration_words(limits.cpu));
        case SIGXFSZ:
            return fmt::format("the converter wrote a file larger than its {} limit",
                               size_words(limits.file_size));
        case SIGABRT: {
            const std::string line = last_error_line(stderr_text);
            return line.empty() ? fmt::format("the converter aborted ({})", how)
                                : fmt::format("the converter aborted ({}): {}", how, line);
        }
        case SIGKILL:
            return fmt::format("the converter was killed ({}), perhaps for want of memory", how);
        default:
            return fmt::format("the converter crashed ({})", how);
        }
    }
    return fmt::format("the converter ended without a result ({})", how);
}

struct Reading {
    std::string pending;
    std::optional<std::string> error;
    bool done = false;
    bool garbled = false;
};

// Takes the complete lines of `pending`; false when the child says something that is not ours.
bool take_lines(Reading & reading,
                const std::function<void(const model_convert::ConvertProgress &)> & progress) {
    // Reads may end in the middle of a line. From "progress 1 4\nprog" one report is taken, and
    // "prog" waits for the next read to complete it.
    for (std::size_t newline; (newline = reading.pending.find('\n')) != std::string::npos;) {
        const std::string line = reading.pending.substr(0, newline);
        reading.pending.erase(0, newline + 1);
        const auto message = decode_message(line);
        if (!message)
            return false;
        if (const auto * step = std::get_if<ProgressMessage>(&*message)) {
            if (progress)
                progress({step->done, step->total});
        } else if (std::holds_alternative<DoneMessage>(*message)) {
            reading.done = true;
        } else {
            // An error does not end the reading; it is kept until the child has been reaped.
            reading.error = std::get<ErrorMessage>(*message).text;
        }
    }
    return reading.pending.size() <= longest_line;
}

// Reads what is there; false at the end of the stream.
bool read_some(int fd, std::string & into) {
    // Makes one successful read at most, so a talkative child cannot keep the caller from its
    // cancel and deadline checks. An interrupted read is repeated; any other error counts as the
    // end of the stream.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

} // namespace

std::expected<void, ConversionFailure>
convert_in_child(const ConversionLaunch & launch, const model_convert::ConvertRequest & request,
                 const std::function<void(const model_convert::ConvertProgress &)> & progress,
                 const std::function<bool()> & cancelled) {
    // Removes the outputs at once, so a running child has to be ended before this is called, or it
    // could write them again.
    const auto failed = [&](std::string reason) {
        remove_outputs(request.output);
        return std::unexpected(ConversionFailure{ConversionFailure::Kind::failed, std::move(reason)});
    };
    const ConversionLimits limits =
        launch.limits.value_or(limits_for(source_sizes(request.source_dir), machine_memory()));
    std::string program = launch.program;
    if (program.empty()) {
        auto running = engine_supervisor::running_executable_path();
        if (!running)
            return failed(fmt::format("the converter could not be started: {}", running.error()));
        program = std::move(*running);
    }
    // Declared before the child so that it is destroyed after it: the process is gone by the time
    // its folder is removed.
    auto temp = PrivateTempFolder::create();
    if (!temp)
        return failed(fmt::format("the converter could not be started: {}", temp.error()));

    // Only what the converter needs: its folder, and one thread for the matrix library, which would
    // otherwise start one per core that the converter never uses.
    auto started = engine_supervisor::start_child(
        program, child_arguments({request, limits}),
        {"TMPDIR=" + temp->path().string(), "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"});
    if (!started)
        return failed(fmt::format("the converter could not be started: {}", started.error()));
    // Takes ownership before the callback runs, so the child is ended even if on_started throws.
    RunningChild child{started->record};
    if (launch.on_started)
        launch.on_started(child.record.pid);
    // Held open while the child runs: its end tells the child to stop.
    const UniqueFd child_input = std::move(started->stdin_write);
    UniqueFd output = std::move(started->stdout_read);
    UniqueFd errors = std::move(started->stderr_read);

    Reading reading;
    std::string error_text;
    // A steady clock keeps the deadline unmoved when the system time is changed.
    const auto deadline = steady::now() + limits.wall;
    while (output || errors) {
        if (cancelled && cancelled()) {
            child.end();
            remove_outputs(request.output);
            return std::unexpected(ConversionFailure{ConversionFailure::Kind::cancelled, {}});
        }
        if (steady::now() >= deadline) {
            child.end();
            return failed(fmt::format("the converter took longer than {}", duration_words(limits.wall)));
        }
        // poll skips a negative descriptor, so a stream that has closed takes no further part
        // while the other is still read.
        pollfd fds[2] = {{output ? output.get() : -1, POLLIN, 0}, {errors ? errors.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(launch.poll.count()));
        // An interrupted poll leaves revents at zero, so both reads are skipped and the loop
        // starts again with its checks.
        if (ready < 0 && errno != EINTR) {
            child.end();
            return failed(fmt::format("the converter's output could not be read: {}",
                                      engine_supervisor::os_error_text(errno)));
        }
        // A hang-up must lead to a read too: it yields the bytes still in the pipe first, and then
        // the end that closes the stream.
        if (output && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!read_some(output.get(), reading.pending))
                output.reset();
            if (!take_lines(reading, progress)) {
                child.end();
                return failed("the converter sent something that is not a report");
            }
        }
        if (errors && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!read_some(errors.get(), error_text))
                errors.reset();
            // Cuts only after 4096 bytes and then back to the last 2048, so the end of the text
            // survives without an erase at every read.
            if (error_text.size() > 2 * kept_error_output)
                error_text.erase(0, error_text.size() - kept_error_output);
        }
    }
    const auto status = engine_supervisor::wait_for_child_blocking(child.record);
    if (!status)
        return failed("the converter's end could not be read");
    // Both signs are required: a child that reports done and then crashes has failed, and so has
    // one that exits with 0 without reporting.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && reading.done)
        return {};
    // The child's own words come before anything derived from its exit status, being the more
    // exact reason.
    if (reading.error)
        return failed(*reading.error);
    return failed(reason_for_status(*status, limits, error_text));
}

} // namespace sonvera::convert_child
