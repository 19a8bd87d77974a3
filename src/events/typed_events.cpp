/*
 * Keeps the map from payload type to wire name and sends events through it. The registry is filled
 * and checked entry by entry, then looked up in the application's managed state at each emit.
 * emit_typed writes its value as JSON and hands it to emit_typed_text, which finds the wire name
 * and emits; emit_event starts from a wire name and joins that path when the registry knows it.
 * Lookups take a shared lock, so they can run side by side.
 */
#include "events/typed_events.h"

#include "command_descriptions/type_description.h"
#include "json/writer.h"

#include <cctype>

namespace sonvera::events {

std::string kebab_case(std::string_view type_name) {
    std::string name;
    for (std::size_t i = 0; i < type_name.size(); ++i) {
        // std::isupper and std::tolower are undefined for negative values other than EOF, so a
        // char with its high bit set must become unsigned first.
        auto c = static_cast<unsigned char>(type_name[i]);
        if (std::isupper(c)) {
            // Each capital after the first character starts a new word, so a run of capitals is
            // split: "ModelID" gives "model-i-d".
            if (i > 0)
                name.push_back('-');
            name.push_back(static_cast<char>(std::tolower(c)));
        } else {
            name.push_back(static_cast<char>(c));
        }
    }
    return name;
}

std::expected<EventRegistry, std::string> EventRegistry::from_descriptions() {
    return from_events(command_descriptions::event_descriptions());
}

std::expected<EventRegistry, std::string>
EventRegistry::from_events(const std::vector<command_descriptions::EventDescription> & events) {
    EventRegistry registry;
    for (const auto & event : events) {
        if (event.name != kebab_case(event.payload))
            return std::unexpected("event " + event.name + " does not name its payload " + event.payload);
        if (!command_descriptions::find_named_type(event.payload))
            return std::unexpected("event payload " + event.payload + " has no description");
        // Two different payload names can share one wire name: "FooBar" and "fooBar" both give
        // "foo-bar". The map is keyed by payload and would accept both, so the name is looked up
        // first; emplace then refuses a repeated payload.
        if (registry.payload_type_of(event.name) || !registry.names_.emplace(event.payload, event.name).second)
            return std::unexpected("event " + event.name + " is registered twice");
    }
    // The move constructor carries only the map, so the returned registry has a fresh mutex of its
    // own.
    return registry;
}

std::optional<std::string> EventRegistry::event_name(std::string_view payload_type) const {
    std::shared_lock lock(mutex_);
    auto it = names_.find(payload_type);
    if (it == names_.end())
        return std::nullopt;
    // The name is copied out while the lock is held, so the caller keeps no reference into the
    // map.
    return it->second;
}

std::optional<std::string> EventRegistry::payload_type_of(std::string_view event_name) const {
    std::shared_lock lock(mutex_);
    // The reverse lookup has to scan, as the map is keyed by payload; from_events keeps wire names
    // unique, so at most one entry matches.
    for (const auto & [payload, name] : names_)
        if (name == event_name)
            return payload;
    return std::nullopt;
}

std::size_t EventRegistry::size() const {
    std::shared_lock lock(mutex_);
    return names_.size();
}

std::expected<void, std::string> emit_typed_text(desktop::App & app, std::string_view payload_type,
                                                 std::string payload_json) {
    auto registry = app.state<EventRegistry>();
    if (!registry)
        return std::unexpected(std::string("the event registry is not managed"));
    auto name = registry->event_name(payload_type);
    if (!name)
        return std::unexpected("event payload " + std::string(payload_type) + " is not registered");
    app.emit(*name, std::move(payload_json));
    return {};
}

std::expected<void, std::string> emit_typed(desktop::App & app, std::string_view payload_type,
                                            const json::Value & payload) {
    auto text = json::write(payload);
    if (!text)
        return std::unexpected(text.error().to_string());
    return emit_typed_text(app, payload_type, std::move(*text));
}

std::expected<void, std::string> emit_event(desktop::App & app, std::string_view event_name,
                                            std::string payload_json) {
    auto registry = app.state<EventRegistry>();
    // A missing registry counts as an unknown name here: the event still goes out, where
    // emit_typed_text would answer an error.
    if (auto payload = registry ? registry->payload_type_of(event_name) : std::nullopt)
        return emit_typed_text(app, *payload, std::move(payload_json));
    app.emit(event_name, std::move(payload_json));
    return {};
}

} // namespace sonvera::events
