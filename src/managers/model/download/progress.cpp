/*
 * Turns download events into JSON payloads for the front end and measures the transfer rate.
 * `DownloadEventSink` shifts a transfer's own counts onto its target with `map_to_target`,
 * serializes the result and passes it to the emitter, while verification events carry just the id.
 * `SpeedEstimator` works apart from that and supplies the rate.
 */
#include "managers/model/download/progress.h"

#include "json/number_text.h"
#include "json/writer.h"

#include <cmath>
#include <fmt/format.h>

namespace sonvera::models {

// Text that cannot be quoted becomes null, which keeps the payload valid JSON.
std::string id_payload(std::string_view id) {
    auto quoted = json::quote(id);
    return quoted ? *quoted : std::string("null");
}

std::string failure_payload(std::string_view error, std::string_view id) {
    return fmt::format("{{\"error\":{},\"model_id\":{}}}", id_payload(error), id_payload(id));
}

// JSON has no infinity or NaN, so such values are written as null.
std::string to_json(const DownloadProgress & progress) {
    const std::string rate = progress.bytes_per_sec && std::isfinite(*progress.bytes_per_sec)
                                 ? json::shortest_f64(*progress.bytes_per_sec)
                                 : std::string("null");
    const std::string percentage =
        std::isfinite(progress.percentage) ? json::shortest_f64(progress.percentage) : std::string("null");
    return fmt::format(
        "{{\"model_id\":{},\"downloaded\":{},\"total\":{},\"percentage\":{},\"bytes_per_sec\":{}}}",
        id_payload(progress.model_id), progress.downloaded, progress.total, percentage, rate);
}

DownloadProgress map_to_target(const ProgressTarget & target, std::uint64_t downloaded, std::uint64_t total,
                               std::optional<double> bytes_per_sec) {
    const std::uint64_t mapped_downloaded = target.offset + downloaded;
    const std::uint64_t mapped_total = target.total ? *target.total : target.offset + total;
    const std::uint64_t reported = std::max(mapped_total, mapped_downloaded);
    const double percentage =
        reported == 0 ? 0.0 : static_cast<double>(mapped_downloaded) / static_cast<double>(reported) * 100.0;
    return DownloadProgress{target.id, mapped_downloaded, reported, percentage, bytes_per_sec};
}

// The target is held by reference and must outlive the sink.
DownloadEventSink::DownloadEventSink(EmitEvent emit, const ProgressTarget & target)
    : emit_(std::move(emit)), id_(target.id), target_(target) {}

void DownloadEventSink::operator()(const DownloadEvent & event) const {
    if (const auto * progress = std::get_if<DownloadProgress>(&event)) {
        emit_(download_progress_event, to_json(map_to_target(target_, progress->downloaded, progress->total,
                                                             progress->bytes_per_sec)));
    } else if (std::holds_alternative<VerificationStarted>(event)) {
        emit_(verification_started_event, id_payload(id_));
    } else {
        // A new event type added to the variant would end up in this branch.
        emit_(verification_completed_event, id_payload(id_));
    }
}

std::optional<double> SpeedEstimator::sample(std::uint64_t count, time_point now) {
    if (samples_.empty() && count <= start_count_)
        return std::nullopt;
    samples_.emplace_back(now, count);
    // Keeps one sample at least five seconds old as the base. With samples at 0, 3, 5.5 and 8.2
    // seconds the first is dropped, and the rate spans 5.2 seconds.
    while (samples_.size() >= 3 && now - samples_[1].first >= std::chrono::seconds(5))
        samples_.pop_front();
    const auto & [oldest_at, oldest_count] = samples_.front();
    // Under a second of history gives too jumpy a rate.
    if (now < oldest_at || now - oldest_at < std::chrono::seconds(1))
        return std::nullopt;
    const double age = std::chrono::duration<double>(now - oldest_at).count();
    const std::uint64_t moved = count > oldest_count ? count - oldest_count : 0;
    return static_cast<double>(moved) / age;
}

} // namespace sonvera::models
