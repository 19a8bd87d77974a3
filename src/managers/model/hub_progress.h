#pragma once

#include "managers/model/download/clock.h"
#include "managers/model/download/hub_client.h"
#include "managers/model/download/progress.h"
#include "managers/model/download/resumable_download.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace sonvera::models {

// What one hub attempt's streams, its handler clones and its stall watchdog share.
struct HubTransferState {
    std::optional<SpeedEstimator> estimator; // none until the first update of a file
    Clock::time_point last_report;
    Clock::time_point last_update;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t received = 0; // bytes that arrived in this attempt, over every file and stream
};

// Sums what every parallel stream reports and turns it into "model-download-progress", at most once
// per report interval except for the first update of a file and the one that reaches its size.
class HubProgressHandler final : public HubProgress {
public:
    HubProgressHandler(ProgressTarget target, EmitEvent emit, const Clock & clock,
                       std::chrono::milliseconds report_interval = std::chrono::milliseconds(100));

    void init(std::uint64_t size, std::string_view filename) override;
    void update(std::uint64_t bytes) override;
    void finish() override;

    struct Shared {
        std::mutex mutex;
        HubTransferState state;
    };
    Shared & shared() const { return *shared_; }
    const Clock & clock() const { return clock_; }
    void emit_progress(std::uint64_t downloaded, std::uint64_t total, std::optional<double> rate) const;

private:
    ProgressTarget target_;
    EmitEvent emit_;
    const Clock & clock_;
    std::chrono::milliseconds report_interval_;
    std::shared_ptr<Shared> shared_;
};

// The handler's progress mapped onto its target and emitted.
void emit_hub_progress(const HubProgressHandler & handler, std::uint64_t downloaded, std::uint64_t total,
                       std::optional<double> rate);

struct StallLimits {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds stall{60000};
    RateFloor floor;
};

enum class WatchEnd { stopped, stalled, too_slow };

// One attempt's watchdog: every tick it reports progress when none went out for a tick, and it cancels
// the attempt token once no bytes arrived for more than the stall limit, or fewer than the floor's
// bytes over one of its windows. Returns when the token is cancelled (by itself or by others), and why.
WatchEnd watch_transfer_stall(const HubProgressHandler & handler, const CancellationToken & attempt_token,
                              const StallLimits & limits);

} // namespace sonvera::models
