/*
 * Tells the user about a lost recording, history entry or microphone: a notice goes out as an
 * event through the host, which then keeps the overlay up. The host also holds the mask of history
 * losses already told.
 */
#include "actions/dictation/loss_notices.h"

#include "actions/log.h"

#include <spdlog/spdlog.h>

namespace sonvera::actions {
namespace {

void tell(DictationHost & host, std::string_view event, const json::Value & payload) {
    if (auto sent = host.emit(event, payload); !sent)
        actions_log().warn("Failed to send {}: {}", event, sent.error());
    host.hold_overlay(overlay_notice_hold);
}

} // namespace

void tell_history_not_kept(DictationHost & host, HistoryLoss loss, std::string_view error) {
    const auto bit = static_cast<unsigned>(loss);
    // fetch_or returns the mask from before this call, so only the first report of a kind passes.
    // With recording (1) already told, entry (2) still passes, as 1 & 2 is 0.
    if (host.history_losses_told.fetch_or(bit) & bit)
        return;
    tell(host, "history-not-kept",
         json::Value::object(
             {{"lost", json::Value::string(loss == HistoryLoss::recording ? "recording" : "entry")},
              {"error", json::Value::string(std::string(error))}}));
}

void history_kept_whole(DictationHost & host) {
    host.history_losses_told.store(0);
}

void end_recording_for_lost_microphone(DictationHost & host, const std::string & binding_id,
                                       std::string_view error) {
    tell(host, "recording-error",
         json::Value::object({{"error_type", json::Value::string("microphone_lost")},
                              {"detail", json::Value::string(std::string(error))}}));
    host.send_coordinator_recording_lost(binding_id);
}

} // namespace sonvera::actions
