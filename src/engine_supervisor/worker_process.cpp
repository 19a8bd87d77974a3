/*
 * Runs a child from its start to its reaping. spawn launches it, gives its three pipes to threads
 * that talk to the handle through channels, and finishes the hello exchange before returning.
 * After that, send_frame queues a request and kill_unanswered delivers its outcome: an answer, a
 * crash report from reap_after_eof when the answers end, or a kill on timeout. shutdown closes the
 * input, waits, kills if it must and drops the state. Waiting for the child and killing it happen
 * under child_mutex, so that another thread can cancel.
 */
#include "engine_supervisor/worker_process.h"

#include "engine_supervisor/compute_environment.h"
#include "engine_supervisor/duration_text.h"
#include "engine_supervisor/log.h"
#include "worker_protocol/frame.h"

#include <signal.h>

#include <fmt/ranges.h>

#include <cstring>
#include <mutex>

extern char ** environ;

namespace sonvera::engine_supervisor {
namespace {

using namespace worker_protocol;

constexpr std::string_view log_level_variable = "TARVO_TRANSCRIBE_WORKER_LOG";

// A worker that dies makes writes to its input fail instead of ending the application.
void ignore_sigpipe_once() {
    // The signal's disposition belongs to the whole process, so setting it once serves all
    // workers.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> worker_environment(const WorkerLaunch & launch) {
    std::vector<std::string> out;
    const std::string prefix = std::string(log_level_variable) + "=";
    // An inherited level is dropped, so that the one appended below is the only entry from this
    // side.
    for (char ** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            out.emplace_back(*entry);
    out.insert(out.end(), launch.environment.begin(), launch.environment.end());
    // The level is fixed at this point; a later change in the application does not reach a running
    // worker.
    out.push_back(prefix + std::string(current_level_name()));
    // Applied last, so that a wait chosen in either the inherited or the launch entries is seen
    // before a default is added.
    return with_compute_wait(std::move(out));
}

// Lists differ in length, or at some position in index or key; nothing else is compared.
bool devices_differ(const std::vector<DeviceInfo> & a, const std::vector<DeviceInfo> & b) {
    if (a.size() != b.size())
        return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].index != b[i].index || a[i].key != b[i].key)
            return true;
    return false;
}

void store_device_list(EngineShared & shared, std::vector<DeviceInfo> devices) {
    // Held across comparison and replacement, so that two spawns cannot both compare with the same
    // old list.
    std::lock_guard lock(shared.devices_lock);
    if (shared.devices && devices_differ(*shared.devices, devices)) {
        std::vector<std::string> shown;
        for (const auto & device : devices)
            shown.push_back(fmt::format("{} ({})", device.name, device.kind));
        log(spdlog::level::info, "murmex-cpp compute devices changed: [{}]", fmt::join(shown, ", "));
    }
    shared.devices = std::move(devices);
}

std::string joined_lines(const std::vector<std::string> & lines) {
    return fmt::format("{}", fmt::join(lines, "\n"));
}

} // namespace

void mark_gpu_unavailable(EngineShared & shared, const std::string & reason) {
    // exchange returns the earlier value, so only the call that turns the flag on logs its reason;
    // later reasons are dropped.
    if (!shared.gpu_unavailable.exchange(true, std::memory_order_acq_rel))
        log(spdlog::level::warn, "Transcription GPU marked unavailable: {}", reason);
}

std::string_view request_kind_name(const Request & request) {
    // Indexed by the variant's position: the order must match the alternatives of Request, and a
    // new alternative needs a name here.
    static constexpr std::string_view names[] = {"hello",        "model load",  "transcription",
                                                 "stream begin", "stream feed", "stream finalize",
                                                 "stream reset"};
    return names[request.index()];
}

std::expected<WorkerProcess, WorkerError> WorkerProcess::spawn(EngineShared & shared, bool cpu_only,
                                                               bool list_devices) {
    ignore_sigpipe_once();
    const auto spawn_error = [](std::string text) {
        return std::unexpected(WorkerError{WorkerError::Spawn{std::move(text)}});
    };
    // Checked before anything is started, so a refusal leaves nothing to clean up. Without a
    // recorded identity the check is skipped.
    if (shared.identity)
        if (auto unchanged = check_executable_unchanged(*shared.identity); !unchanged)
            return spawn_error(unchanged.error());

    std::string program = shared.launch.program;
    if (program.empty()) {
        // With no program configured the application runs itself again, and the argument below
        // selects the worker role.
        auto path = running_executable_path();
        if (!path)
            return spawn_error(path.error());
        program = std::move(*path);
    }
    std::vector<std::string> arguments{"--transcribe-worker"};
    if (cpu_only)
        arguments.emplace_back("--cpu-only");
    auto started = start_child(program, arguments, worker_environment(shared.launch));
    if (!started)
        return spawn_error(started.error());

    auto [request_sender, request_receiver] = Channel<EncodedFrame>::make();
    auto [response_sender, response_receiver] = Channel<ResponseFrame>::make();
    auto [closed_sender, closed_receiver] = Channel<StderrClosed>::make();

    // The handle is filled before the threads start, because every failure from here on goes
    // through shutdown, which uses the shared state and the stderr channel.
    WorkerProcess worker;
    worker.timings_ = shared.timings;
    worker.process = std::make_shared<WorkerShared>();
    worker.process->requests = std::move(request_sender);
    worker.process->child = started->record;
    worker.process->pid = static_cast<std::uint32_t>(started->record.pid);
    worker.responses_ = std::move(response_receiver);
    worker.stderr_closed_ = std::move(closed_receiver);
    worker.captured_output_ = std::make_shared<NativeOutput>();

    // The list is built in full before the loop looks at the first result, so all three starts are
    // attempted even if one fails. The pipe ends move into the threads.
    for (auto result : {start_stdin_writer(std::move(request_receiver), std::move(started->stdin_write)),
                        start_stdout_reader(std::move(response_sender), std::move(started->stdout_read)),
                        start_stderr_capture(std::move(closed_sender), worker.captured_output_,
                                             std::move(started->stderr_read))}) {
        if (!result) {
            worker.shutdown();
            return spawn_error(result.error());
        }
    }
    log(spdlog::level::debug, "Started {}transcription worker (pid {})", cpu_only ? "CPU-only " : "",
        worker.pid());

    auto frame = encode_request_frame(request::Hello{list_devices});
    if (!frame) {
        worker.shutdown();
        return std::unexpected(WorkerError{WorkerError::Message{frame.error()}});
    }
    if (!worker.send_frame(std::move(*frame))) {
        // The report must be made before shutdown, which discards the captured output and the
        // channels it reads.
        WorkerError error = worker.reap_after_eof();
        worker.shutdown();
        return std::unexpected(std::move(error));
    }
    auto answer = worker.kill_unanswered("hello", shared.timings.hello);
    if (!answer) {
        worker.shutdown();
        return std::unexpected(std::move(answer.error()));
    }
    auto * hello = std::get_if<response::Hello>(&answer->response);
    if (hello == nullptr) {
        worker.shutdown();
        return std::unexpected(WorkerError{WorkerError::Message{unexpected_response_text(answer->response)}});
    }
    // An answer without a list leaves the cached one as it was.
    if (hello->devices)
        store_device_list(shared, std::move(*hello->devices));
    return worker;
}

WorkerProcess::~WorkerProcess() {
    shutdown();
}

bool WorkerProcess::send_frame(EncodedFrame frame) {
    std::lock_guard lock(process->requests_mutex);
    // False if the input was already closed or the channel no longer takes frames.
    return process->requests && process->requests->send(std::move(frame));
}

std::expected<ResponseFrame, WorkerError> WorkerProcess::kill_unanswered(std::string_view kind_name,
                                                                         std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    // Adding a huge timeout such as nanoseconds::max() to now would overflow, so the deadline then
    // stays empty. The subtraction on this side cannot overflow.
    if (timeout <= Clock::time_point::max() - now)
        deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
    auto received = responses_->receive_until(deadline);
    using Status = Channel<ResponseFrame>::Receiver::Status;
    if (received.status == Status::item) {
        if (auto * error = std::get_if<response::Error>(&received.item->response))
            return std::unexpected(WorkerError{WorkerError::Message{std::move(error->message)}});
        return std::move(*received.item);
    }
    if (received.status == Status::disconnected)
        return std::unexpected(reap_after_eof());
    // This only sends the kill; the child is reaped by the later shutdown. The native lines are
    // read afterwards for the log.
    kill(*process);
    const auto lines = native_output();
    const std::string suffix =
        lines.empty() ? std::string() : ". Native output before the hang:\n" + joined_lines(lines);
    log(spdlog::level::err, "Transcription worker (pid {}) did not answer {} within {}; killed it{}", pid(),
        kind_name, duration_text(timeout), suffix);
    return std::unexpected(WorkerError{WorkerError::Timeout{timeout}});
}

WorkerError WorkerProcess::reap_after_eof() {
    // Let the capture thread finish, so that the last native lines are in.
    stderr_closed_->receive_until(std::chrono::steady_clock::now() + timings_.stderr_wait);
    std::string description;
    {
        // Held for the whole grace period, so a kill from another thread waits until this attempt
        // is over.
        std::lock_guard lock(process->child_mutex);
        if (auto status = wait_for_child_exit(process->child, timings_.reap_grace)) {
            description = exit_status_text(*status);
        } else {
            kill_child(process->child);
            description = "unresponsive after closing its output; killed";
        }
    }
    const auto lines = native_output();
    if (lines.empty()) {
        log(spdlog::level::err, "Transcription worker (pid {}) died: {}", pid(), description);
        return WorkerError{WorkerError::Crashed{std::move(description)}};
    }
    log(spdlog::level::err, "Transcription worker (pid {}) died: {}. Native output before exit:\n{}", pid(),
        description, joined_lines(lines));
    // The last native line often tells the cause, so it joins the short text: "exit status: 3" and
    // "fatal: the fake worker crashed" give "exit status: 3: fatal: the fake worker crashed". The
    // full output goes to the log only.
    return WorkerError{WorkerError::Crashed{description + ": " + lines.back()}};
}

void WorkerProcess::shutdown() {
    // True after an earlier shutdown or a move, so the destructor can call this again without
    // effect.
    if (!process)
        return;
    {
        std::lock_guard lock(process->requests_mutex);
        // Dropping the sender lets the writer thread finish and close the child's input, which is
        // its cue to exit. The lock is released before the wait below.
        process->requests.reset();
    }
    {
        std::lock_guard lock(process->child_mutex);
        if (!wait_for_child_exit(process->child, timings_.shutdown_grace)) {
            log(spdlog::level::warn, "Transcription worker (pid {}) did not exit within {}; killing it",
                pid(), duration_text(timings_.shutdown_grace));
            kill_child(process->child);
            // Reaps the killed child so that no zombie remains.
            wait_for_child_blocking(process->child);
        }
    }
    // The child is gone, so its error stream ends: let the capture thread log its last lines now.
    stderr_closed_->receive_until(std::chrono::steady_clock::now() + timings_.stderr_wait);
    // A thread that cloned the pointer keeps the shared state alive, but this handle's pid() must
    // not be called any more.
    process.reset();
    responses_.reset();
    stderr_closed_.reset();
    captured_output_.reset();
    loaded.reset();
}

void WorkerProcess::kill(WorkerShared & shared) {
    // Needs just the shared state, not the handle, but waits while the owner holds the lock during
    // a grace period.
    std::lock_guard lock(shared.child_mutex);
    kill_child(shared.child);
}

std::vector<std::string> WorkerProcess::native_output() const {
    // Empty after shutdown has released the capture.
    return captured_output_ ? captured_output_->plain_lines() : std::vector<std::string>{};
}

} // namespace sonvera::engine_supervisor
