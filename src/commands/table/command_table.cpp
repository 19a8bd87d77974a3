/*
 * Holds the handlers by command name and turns a front-end call into a handler run and one reply.
 * The table starts with a placeholder for each described command, which `set_handler` later
 * replaces; `invoke` looks up the name, runs the handler at once or spawns it, and `run` parses
 * the arguments and resolves or rejects. Error texts are built plain and quoted by `error_answer`,
 * because a rejection must itself be JSON.
 */
#include "commands/table/command_table.h"

#include "command_descriptions/type_description.h"
#include "json/reader.h"
#include "json/writer.h"

namespace sonvera::commands {

std::string error_answer(std::string_view text) {
    auto quoted = json::quote(text);
    // Text that cannot be quoted is replaced by a fixed JSON string, so the result can still be
    // parsed.
    return quoted ? *quoted : std::string("\"error\"");
}

std::string not_available_text(std::string_view command) {
    return std::string(command) + " is not available yet";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

std::string missing_key_text(std::string_view key, std::string_view command) {
    std::string detail = "command ";
    detail.append(command).append(" missing required key ").append(key);
    return invalid_args_text(key, command, detail);
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
    std::string text = "state not managed for field `";
    text.append(key)
        .append("` on command `")
        .append(command)
        .append("`. You must call `.manage()` before using this command");
    return text;
}

// The pointer leads into the call's arguments and must not outlive them. A key given as null
// counts as present.
std::expected<const json::Value *, std::string> required_arg(const Invocation & call, std::string_view key) {
    const auto * value = call.args.find(key);
    if (!value)
        return std::unexpected(error_answer(missing_key_text(key, call.command)));
    return value;
}

CommandTable CommandTable::from_descriptions() {
    CommandTable table;
    for (const auto & description : command_descriptions::command_descriptions()) {
        // Copied into the closure, which outlives this loop.
        auto name = description.name;
        auto handler = std::make_shared<const Handler>([name](const Invocation &) -> Answer {
            return std::unexpected(error_answer(not_available_text(name)));
        });
        table.entries_.emplace(description.name, Entry{description.asynchronous, std::move(handler)});
    }
    return table;
}

bool CommandTable::set_handler(std::string_view name, Handler handler) {
    auto it = entries_.find(name);
    if (it == entries_.end())
        return false;
    // A new object is installed instead of altering the old one, so a spawned call that already
    // holds the former handler can finish with it.
    it->second.handler = std::make_shared<const Handler>(std::move(handler));
    it->second.handled = true;
    return true;
}

std::vector<std::string> CommandTable::unhandled() const {
    std::vector<std::string> names;
    for (const auto & [name, entry] : entries_)
        if (!entry.handled)
            names.push_back(name);
    return names;
}

bool CommandTable::contains(std::string_view name) const {
    return entries_.contains(name);
}

std::optional<bool> CommandTable::is_asynchronous(std::string_view name) const {
    auto it = entries_.find(name);
    if (it == entries_.end())
        return std::nullopt;
    return it->second.asynchronous;
}

namespace {

void run(const Handler & handler, const desktop::Call & call) {
    auto args = json::parse(call.args_json);
    // Valid JSON that is not an object, such as [], is refused as "not an object"; malformed text
    // carries the parser's error.
    if (!args || !args->is_object()) {
        call.reply.reject(error_answer("invalid args for command `" + call.command + "`: " +
                                       (args ? std::string("not an object") : args.error().to_string())));
        return;
    }
    // Refers to `args` and `call` without copying, so a handler must not keep it beyond its
    // return.
    Invocation invocation{call.command, args->as_object(), *call.app, call.window_label};
    auto answer = handler(invocation);
    if (answer)
        call.reply.resolve(std::move(*answer));
    else
        call.reply.reject(std::move(answer.error()));
}

} // namespace

bool CommandTable::invoke(desktop::Call call) const {
    auto it = entries_.find(call.command);
    if (it == entries_.end())
        return false;
    if (!it->second.asynchronous) {
        run(*it->second.handler, call);
        return true;
    }
    // Taken out first, because `call` is moved into the closure while the application is needed to
    // spawn it.
    auto app = call.app;
    app->spawn([handler = it->second.handler, call = std::move(call)] { run(*handler, call); });
    return true;
}

} // namespace sonvera::commands
