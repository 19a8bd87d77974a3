/*
 * Passes a closure to the dispatch and blocks the caller on a shared Reply until the closure has
 * answered or been destroyed. The closure owns the Sender, whose destructor closes the Reply, so
 * the wait also ends when the work never ran.
 */
#include "clipboard/run_input.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace sonvera::clipboard {
namespace {

// The mutex guards both result and closed. Closed with no result means the request was dropped.
struct Reply {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result> result;
    bool closed = false;
};

// The sending end: sends once; closes the channel when dropped, sent or not.
class Sender {
public:
    explicit Sender(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
    Sender(Sender && other) noexcept = default;
    Sender(const Sender &) = delete;
    Sender & operator=(const Sender &) = delete;
    ~Sender() { close(); }

    void send(Result result) {
        if (!reply_)
            return;
        {
            std::lock_guard lock(reply_->mutex);
            reply_->result = std::move(result);
        }
        close();
    }

private:
    std::shared_ptr<Reply> reply_;
    // Runs twice after a send, once from there and once from the destructor; the reset pointer
    // makes the second call do nothing.
    void close() {
        if (!reply_)
            return;
        {
            std::lock_guard lock(reply_->mutex);
            reply_->closed = true;
        }
        reply_->ready.notify_all();
        reply_.reset();
    }
};

} // namespace

Result run_input_on_main_thread(const input::MainDispatch & dispatch, std::function<Result()> work) {
    auto reply = std::make_shared<Reply>();
    // std::function needs a copyable closure: the sender travels behind a shared pointer.
    auto sender = std::make_shared<Sender>(reply);
    if (!dispatch)
        return std::unexpected(std::string("Failed to run input on the main thread: no main thread"));
    // The sender must be moved, not copied: a copy kept in this frame would hold the Sender open,
    // and a dropped closure would leave the wait below without an end.
    auto dispatched =
        dispatch([sender = std::move(sender), work = std::move(work)]() mutable { sender->send(work()); });
    if (!dispatched)
        return std::unexpected("Failed to run input on the main thread: " + dispatched.error());
    std::unique_lock lock(reply->mutex);
    reply->ready.wait(lock, [&] { return reply->closed; });
    if (!reply->result)
        return std::unexpected(std::string("Main thread dropped the input request"));
    return std::move(*reply->result);
}

} // namespace sonvera::clipboard
