/*
 * Turns the application's calls into commands for one engine thread and waits for the answers.
 * Most calls go through ask, which adds a reply channel to the command and blocks until a value
 * comes or the reply is dropped. Feeds and stream drops are queued without an answer. Cancelling
 * bypasses the queue, which may sit behind a busy request: it works directly on the EngineShared
 * record that the handle and the thread both hold.
 */
#include "engine_supervisor/engine_supervisor.h"

#include "engine_supervisor/log.h"
#include "engine_supervisor/supervisor_state.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace sonvera::engine_supervisor {
namespace {

using namespace worker_protocol;

// Sends the command carrying a fresh reply channel and waits for its one value; nothing when the engine
// thread has ended or dropped the reply.
template <typename Reply, typename Command>
std::optional<Reply> ask(const Channel<EngineCommand>::Sender & commands, Command command) {
    // The reply sender is moved, not copied, into the command. A copy left here would keep the
    // channel connected, and receive would never return if the engine dropped the command
    // unanswered.
    auto [sender, receiver] = Channel<Reply>::make();
    command.reply = std::move(sender);
    if (!commands.send(std::move(command)))
        return std::nullopt;
    return receiver.receive();
}

// Linux limits thread names to 15 characters, so the name shows as "transcribe-engi".
void engine_thread_main(SupervisorState state, Channel<EngineCommand>::Receiver commands,
                        Channel<Done>::Sender ended) {
    ::pthread_setname_np(::pthread_self(), std::string("transcribe-engine").substr(0, 15).c_str());
    run_engine_supervisor(state, commands);
    // Nothing is sent on this channel; losing its only sender is the signal the destructor waits
    // for.
    ended.reset();
}

} // namespace

std::string to_string(const EngineError & error) {
    if (const auto * message = std::get_if<EngineError::Message>(&error.kind))
        return message->text;
    return "transcription was cancelled";
}

// The shared record is filled in before the thread starts. The thread is detached and holds its
// own reference to the record, so it may outlive this object when the destructor stops waiting.
EngineSupervisor::EngineSupervisor(EngineConfig config) : shared_(std::make_shared<EngineShared>()) {
    shared_->identity = std::move(config.identity);
    shared_->launch = std::move(config.launch);
    shared_->timings = config.timings;
    auto [sender, receiver] = Channel<EngineCommand>::make();
    commands_ = std::move(sender);
    SupervisorState state;
    state.shared = shared_;
    auto [ended_sender, ended_receiver] = Channel<Done>::make();
    thread_ended_ = std::move(ended_receiver);
    try {
        std::thread(engine_thread_main, std::move(state), std::move(receiver), std::move(ended_sender))
            .detach();
    } catch (const std::system_error &) {
        std::fputs("failed to start the transcription engine thread\n", stderr);
        std::abort();
    }
}

EngineSupervisor::~EngineSupervisor() {
    if (!commands_)
        return; // moved from
    // Our sender must go before the wait, or the engine's queue would never disconnect. A live
    // stream handle holds another sender, and then the wait runs to its bound: 3 s with the
    // default timings.
    commands_.reset();
    const auto bound = shared_->timings.shutdown_grace + std::chrono::seconds(1);
    thread_ended_.receive_until(std::chrono::steady_clock::now() + bound);
}

std::expected<LoadedInfo, std::string> EngineSupervisor::load(std::string path, DeviceSelector device,
                                                              BackendKind backend) {
    auto reply = ask<std::expected<LoadedInfo, std::string>>(
        commands_, command::Load{std::move(path), std::move(device), backend, {}});
    // Two layers of failure: an empty reply means the engine thread is gone, while an error inside
    // the reply is the engine's own answer. run and start_stream follow the same pattern.
    if (!reply)
        return std::unexpected(std::string(engine_stopped_text));
    return std::move(*reply);
}

void EngineSupervisor::unload() {
    // The wait also ends when the acknowledgement is dropped unsent, so a stopping engine does not
    // leave the caller hanging.
    if (auto acknowledged = request_unload())
        acknowledged->receive();
}

std::optional<Channel<Done>::Receiver> EngineSupervisor::request_unload() {
    auto [sender, receiver] = Channel<Done>::make();
    // Held across all three steps, so loaded_info reports no model from here on, before the engine
    // reaches the command, and concurrent requests are queued in the order they were counted.
    std::lock_guard lock(shared_->state_lock);
    shared_->unload_requests.fetch_add(1);
    shared_->loaded.reset();
    if (!commands_.send(command::Unload{std::move(sender)}))
        return std::nullopt;
    return std::move(receiver);
}

std::expected<Transcript, EngineError> EngineSupervisor::run(std::vector<float> samples, RunOptions options,
                                                             std::uint64_t generation) {
    auto reply = ask<std::expected<Transcript, EngineError>>(
        commands_, command::Run{std::move(samples), std::move(options), generation, {}});
    if (!reply)
        return std::unexpected(EngineError::message(std::string(engine_stopped_text)));
    return std::move(*reply);
}

std::expected<LiveStreamHandle, EngineError>
EngineSupervisor::start_stream(RunOptions run, StreamOptions stream, LiveCallback callback,
                               std::uint64_t stream_id, std::uint64_t generation) {
    // Shared by the command and the handle, so the engine can learn of a dropped handle without
    // first working through the queue.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto reply = ask<std::expected<void, EngineError>>(
        commands_,
        command::StreamStart{
            std::move(run), std::move(stream), closed, std::move(callback), stream_id, generation, 0, {}});
    if (!reply)
        return std::unexpected(EngineError::message(std::string(engine_stopped_text)));
    if (!*reply)
        return std::unexpected(std::move(reply->error()));
    return LiveStreamHandle(commands_, std::move(closed), stream_id);
}

std::optional<LoadedInfo> EngineSupervisor::loaded_info() const {
    std::lock_guard lock(shared_->state_lock);
    return shared_->loaded;
}

std::uint64_t EngineSupervisor::generation() const {
    return shared_->generation.load(std::memory_order_acquire);
}

void EngineSupervisor::cancel() {
    // Raised before the lookup: in the other order a request could start between the two steps and
    // miss the kill. If work carries generation 4, it is outdated once this reads 5.
    shared_->generation.fetch_add(1, std::memory_order_seq_cst);
    std::lock_guard lock(shared_->in_flight_lock);
    // Emptying the slot keeps a second cancel from killing the same worker again.
    if (auto in_flight = std::exchange(shared_->in_flight, std::nullopt)) {
        log(spdlog::level::info, "Cancelling the {} by stopping its worker (pid {})", in_flight->kind_name,
            in_flight->worker->pid);
        WorkerProcess::kill(*in_flight->worker);
    }
}

void EngineSupervisor::clear_gpu_unavailable(const std::string & reason) {
    // The exchange returns the old value, so only a call that really clears the flag logs.
    if (shared_->gpu_unavailable.exchange(false, std::memory_order_acq_rel))
        log(spdlog::level::info, "Transcription GPU no longer marked unavailable: {}", reason);
}

LiveStreamHandle::LiveStreamHandle(Channel<EngineCommand>::Sender commands,
                                   std::shared_ptr<std::atomic<bool>> closed, std::uint64_t stream_id)
    : commands_(std::move(commands)), closed_(std::move(closed)), stream_id_(stream_id) {}

LiveStreamHandle::~LiveStreamHandle() {
    // A handle that was moved from has no sender left, so only the handle that now owns the stream
    // closes it.
    if (finished_ || !commands_)
        return;
    // Set before the command is queued, so the flag is visible even while earlier feeds are still
    // waiting.
    closed_->store(true, std::memory_order_release);
    commands_.send(command::StreamDrop{stream_id_});
}

void LiveStreamHandle::feed(std::vector<float> samples) {
    // The result is ignored: once the engine has ended, the samples are dropped silently.
    commands_.send(command::StreamFeed{std::move(samples), stream_id_});
}

StreamFinalReply LiveStreamHandle::finalize(std::uint64_t generation, bool want_language) {
    // Set before asking, so the destructor queues no StreamDrop afterwards, even when the engine
    // gives no result.
    finished_ = true;
    auto reply =
        ask<StreamFinalReply>(commands_, command::StreamFinalize{stream_id_, generation, want_language, {}});
    return reply ? std::move(*reply) : StreamFinalReply{StreamFinalReply::NoResult{}};
}

} // namespace sonvera::engine_supervisor
