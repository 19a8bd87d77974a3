#pragma once

// One transcription worker child: started from the application's executable, its standard streams on
// three threads, the hello handshake done. One thread owns the handle; the cancel path kills the child
// through a clone of its shared state.

#include "engine_supervisor/channel.h"
#include "engine_supervisor/child_process.h"
#include "engine_supervisor/engine_shared.h"
#include "engine_supervisor/native_output.h"
#include "engine_supervisor/pipe_threads.h"
#include "engine_supervisor/worker_error.h"
#include "worker_protocol/messages.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::engine_supervisor {

struct WorkerShared {
    std::mutex requests_mutex;
    std::optional<Channel<EncodedFrame>::Sender> requests;
    // The child is waited for, reaped and killed only under this mutex.
    std::mutex child_mutex;
    ChildRecord child;
    std::uint32_t pid = 0;
};

// "hello", "model load", "transcription", "stream begin", ...
std::string_view request_kind_name(const worker_protocol::Request & request);

class WorkerProcess {
public:
    // Starts a worker and waits for its hello answer. `shared` supplies the launch, the timings, the
    // executable identity and the device list that the answer updates.
    static std::expected<WorkerProcess, WorkerError> spawn(EngineShared & shared, bool cpu_only,
                                                           bool list_devices);

    WorkerProcess(WorkerProcess &&) noexcept = default;
    WorkerProcess & operator=(WorkerProcess &&) = delete;
    WorkerProcess(const WorkerProcess &) = delete;
    ~WorkerProcess();

    // Queues the frame for the writer thread; false once it can no longer be delivered.
    bool send_frame(EncodedFrame frame);
    // The next answer within `timeout`. An Error answer becomes Message; a hang kills the worker.
    std::expected<ResponseFrame, WorkerError> kill_unanswered(std::string_view kind_name,
                                                              std::chrono::nanoseconds timeout);
    // The crash report once the worker's output has ended or its input cannot be written.
    WorkerError reap_after_eof();
    // Closes the worker's input, lets it end for the grace period, then kills and reaps it.
    void shutdown();
    // SIGKILL unless the child was reaped already; any thread holding the shared state may call it.
    static void kill(WorkerShared & process);
    // The captured lines of standard error, oldest first, without the structured log records.
    std::vector<std::string> native_output() const;

    std::uint32_t pid() const { return process->pid; }

    std::optional<worker_protocol::LoadedInfo> loaded;
    std::shared_ptr<WorkerShared> process;

private:
    WorkerProcess() = default;

    std::optional<Channel<ResponseFrame>::Receiver> responses_;
    std::optional<Channel<StderrClosed>::Receiver> stderr_closed_;
    std::shared_ptr<NativeOutput> captured_output_;
    EngineTimings timings_;
};

} // namespace sonvera::engine_supervisor
