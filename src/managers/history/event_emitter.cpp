/*
 * Turns a history change into JSON text and hands it to the application's emit function under one
 * event name, with a failure either returned or only logged.
 */
#include "managers/history/event_emitter.h"

#include "managers/history/history_json.h"
#include "managers/history/history_log.h"

namespace sonvera::history {

std::expected<void, std::string> emit_history_update(const EventEmitter & emitter,
                                                     const HistoryUpdatePayload & payload) {
    // Calling an empty std::function would throw, so it becomes an ordinary error here.
    if (!emitter.emit)
        return std::unexpected(std::string("no event emitter"));
    return emitter.emit(history_update_event, serialize(payload));
}

void emit_history_update_or_log(const EventEmitter & emitter, const HistoryUpdatePayload & payload) {
    if (auto sent = emit_history_update(emitter, payload); !sent) {
        history_log().error("Failed to emit history-updated event: {}", sent.error());
    }
}

} // namespace sonvera::history
