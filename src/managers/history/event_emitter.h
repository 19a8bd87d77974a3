#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "managers/history/history_update.h"

namespace sonvera::history {

// The application's way of sending an event with a JSON payload to every window.
struct EventEmitter {
    std::function<std::expected<void, std::string>(std::string_view event, const std::string & payload_json)>
        emit;
};

inline constexpr std::string_view history_update_event = "history-update-payload";

std::expected<void, std::string> emit_history_update(const EventEmitter & emitter,
                                                     const HistoryUpdatePayload & payload);

// Emits and, when that fails, logs the failure: a change already stored never fails over its event.
void emit_history_update_or_log(const EventEmitter & emitter, const HistoryUpdatePayload & payload);

} // namespace sonvera::history
