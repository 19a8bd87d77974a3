#pragma once

#include <spdlog/logger.h>

namespace sonvera::paste_tx {

inline constexpr const char * paste_tx_log_target = "tarvo_app_lib::paste_tx";
inline constexpr const char * reliable_paste_log_target = "tarvo_app_lib::paste_tx::macos";

// The line about a read of the published text.
spdlog::logger & paste_tx_log();
// Every other line of the reliable paste.
spdlog::logger & reliable_paste_log();

} // namespace sonvera::paste_tx
