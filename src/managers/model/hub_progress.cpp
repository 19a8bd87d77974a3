/*
 * Turns the byte counts of one hub attempt into progress events and ends the attempt when its
 * transfer stalls or crawls. Copies of a handler share one state through a shared pointer, and the
 * watchdog reads and updates that state under the same mutex. Both sides copy what they need under
 * the lock and emit after releasing it, so a slow event receiver does not hold up the streams. For
 * each file, init comes before the updates, because the first update after it sets the starting
 * count.
 */
#include "managers/model/hub_progress.h"

namespace sonvera::models {

HubProgressHandler::HubProgressHandler(ProgressTarget target, EmitEvent emit, const Clock & clock,
                                       std::chrono::milliseconds report_interval)
    : target_(std::move(target)), emit_(std::move(emit)), clock_(clock), report_interval_(report_interval),
      shared_(std::make_shared<Shared>()) {
    // Without a start value, the watchdog's first tick would measure the silence from the clock's
    // epoch and could report a stall at once.
    const auto now = clock_.now();
    shared_->state.last_report = now;
    shared_->state.last_update = now;
}

void HubProgressHandler::emit_progress(std::uint64_t downloaded, std::uint64_t total,
                                       std::optional<double> rate) const {
    emit_(download_progress_event, to_json(map_to_target(target_, downloaded, total, rate)));
}

void emit_hub_progress(const HubProgressHandler & handler, std::uint64_t downloaded, std::uint64_t total,
                       std::optional<double> rate) {
    handler.emit_progress(downloaded, total, rate);
}

void HubProgressHandler::init(std::uint64_t size, std::string_view) {
    std::lock_guard lock(shared_->mutex);
    auto & s = shared_->state;
    s.total = size;
    s.downloaded = 0;
    // An empty estimator marks the next update as the file's first. The received count is
    // deliberately not reset here: the watchdog subtracts an earlier reading of it, and a smaller
    // value would wrap around.
    s.estimator.reset();
    s.last_update = clock_.now();
}

void HubProgressHandler::update(std::uint64_t bytes) {
    bool report = false;
    std::optional<double> rate;
    std::uint64_t downloaded = 0, total = 0;
    {
        std::lock_guard lock(shared_->mutex);
        auto & s = shared_->state;
        const auto now = clock_.now();
        s.last_update = now;
        // The first update gives the count the file starts from, not bytes that just arrived, so
        // it leaves received alone. After init(1000), update(300) and update(50), downloaded is
        // 350 but received is 50.
        if (!s.estimator) {
            s.estimator.emplace(bytes);
            s.downloaded = bytes;
            s.last_report = now;
            report = true;
        } else {
            s.downloaded = bytes > UINT64_MAX - s.downloaded ? UINT64_MAX : s.downloaded + bytes;
            s.received = bytes > UINT64_MAX - s.received ? UINT64_MAX : s.received + bytes;
            // A total of 0 means the size is unknown, so then only the interval decides.
            report = (s.total > 0 && s.downloaded >= s.total) || now - s.last_report >= report_interval_;
            if (report) {
                s.last_report = now;
                rate = s.estimator->sample(s.downloaded, now);
            }
        }
        downloaded = s.downloaded;
        total = s.total;
    }
    if (report)
        emit_progress(downloaded, total, rate);
}

void HubProgressHandler::finish() {
    std::uint64_t size = 0;
    {
        std::lock_guard lock(shared_->mutex);
        // The larger value gives a full bar even when no size was announced: total 0 and
        // downloaded 500 emit 500 of 500.
        size = std::max(shared_->state.total, shared_->state.downloaded);
    }
    emit_progress(size, size, std::nullopt);
}

WatchEnd watch_transfer_stall(const HubProgressHandler & handler, const CancellationToken & attempt_token,
                              const StallLimits & limits) {
    const Clock & clock = handler.clock();
    auto window_start = clock.now();
    std::uint64_t window_bytes = 0;
    for (;;) {
        if (clock.wait_until(attempt_token, clock.now() + limits.tick))
            return WatchEnd::stopped;
        bool report = false;
        std::optional<double> rate;
        std::uint64_t downloaded = 0, total = 0;
        Clock::time_point last_update;
        std::uint64_t received = 0;
        {
            std::lock_guard lock(handler.shared().mutex);
            auto & s = handler.shared().state;
            const auto now = clock.now();
            // Moving last_report here also restarts the interval that update() measures, so the
            // two reporters do not double up.
            if (s.estimator && now - s.last_report >= limits.tick) {
                s.last_report = now;
                rate = s.estimator->sample(s.downloaded, now);
                report = true;
            }
            downloaded = s.downloaded;
            total = s.total;
            last_update = s.last_update;
            received = s.received;
        }
        if (report)
            emit_hub_progress(handler, downloaded, total, rate);
        const auto now = clock.now();
        // The comparison is strict: with the default limits, an update at 0 s passes the check at
        // 60 s and is cancelled at the next tick, about 61 s.
        if (now - last_update > limits.stall) {
            attempt_token.cancel();
            return WatchEnd::stalled;
        }
        // A window is judged once it has passed, like the stall limit: a silent one is a stall.
        if (now - window_start > limits.floor.window) {
            // Received only grows, so this unsigned difference cannot wrap.
            if (received - window_bytes < limits.floor.bytes_per_window()) {
                attempt_token.cancel();
                return WatchEnd::too_slow;
            }
            window_start = now;
            window_bytes = received;
        }
    }
}

} // namespace sonvera::models
