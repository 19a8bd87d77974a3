#pragma once
// The one place where a front-end command name becomes a handler: every described command with its mode,
// argument decoding, the answer forms and the dispatch onto the main thread or the runtime.

#include "json/value.h"

#include <desktop/app.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::commands {

// What a handler sees of one call.
struct Invocation {
    std::string_view command;
    const json::Object & args;
    desktop::App & app;
    std::string_view window_label;
};

// The value as JSON text, or the error the call is rejected with (already JSON text).
using Answer = std::expected<std::string, std::string>;
using Handler = std::function<Answer(const Invocation &)>;

class CommandTable {
public:
    // Every described command, each answering "not available yet" until its handler is set.
    static CommandTable from_descriptions();

    // Fills in a command's handler; false for a name the table does not have.
    bool set_handler(std::string_view name, Handler handler);
    bool contains(std::string_view name) const;
    std::optional<bool> is_asynchronous(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    // The commands still answering "not available yet", in name order.
    std::vector<std::string> unhandled() const;

    // The framework's command handler: false when the name is not in the table (exact bytes).
    bool invoke(desktop::Call call) const;

private:
    struct Entry {
        bool asynchronous = false;
        std::shared_ptr<const Handler> handler;
        bool handled = false;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

// Answer texts.
std::string not_available_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_text(std::string_view key, std::string_view command);
std::string state_not_managed_text(std::string_view key, std::string_view command);
// A plain error text as the JSON string the call is rejected with.
std::string error_answer(std::string_view text);

// Argument lookup: the value under a camel-case key, or the "invalid args" rejection.
std::expected<const json::Value *, std::string> required_arg(const Invocation & call, std::string_view key);

} // namespace sonvera::commands
