#pragma once
// The typed events: each payload type has a description and one wire name, the kebab case of the type's
// name; they are registered at set-up and sent only through `emit_typed`.

#include "command_descriptions/type_description.h"
#include "json/value.h"

#include <desktop/app.h>

#include <expected>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::events {

// "HistoryUpdatePayload" -> "history-update-payload".
std::string kebab_case(std::string_view type_name);

// Payload type name -> wire name; written once at set-up, read by every emit.
class EventRegistry {
public:
    // The described events, each checked to carry the kebab case of its payload's name.
    static std::expected<EventRegistry, std::string> from_descriptions();
    // The same checks on a given list; a payload or a wire name listed twice is refused.
    static std::expected<EventRegistry, std::string>
    from_events(const std::vector<command_descriptions::EventDescription> & events);
    std::optional<std::string> event_name(std::string_view payload_type) const;
    // The payload type behind a wire name, when the name is a typed event's.
    std::optional<std::string> payload_type_of(std::string_view event_name) const;
    std::size_t size() const;

    EventRegistry() = default;
    EventRegistry(EventRegistry && other) noexcept : names_(std::move(other.names_)) {}

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::string, std::less<>> names_;
};

// Sends the payload of a registered type to every window. Fails when the registry is missing from the
// managed state or the type is not registered (a programming error), or the payload cannot be written.
std::expected<void, std::string> emit_typed(desktop::App & app, std::string_view payload_type,
                                            const json::Value & payload);
// The same with the payload already written as JSON text.
std::expected<void, std::string> emit_typed_text(desktop::App & app, std::string_view payload_type,
                                                 std::string payload_json);

// An event by its wire name: a typed event's name goes through emit_typed_text, any other straight to
// the windows.
std::expected<void, std::string> emit_event(desktop::App & app, std::string_view event_name,
                                            std::string payload_json);

} // namespace sonvera::events
