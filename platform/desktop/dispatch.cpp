// Page calls: checked, routed to a plugin or to the application's command handler, and answered.
#include "impl.h"

#include <glib.h>

namespace desktop {

namespace {

// Turns raw bytes into text that can stand between quotes in a script: the base64 alphabet has no
// quote or backslash, so deliver_reply need not escape it. The two bytes of "Hi" become "SGk=".
// GLib allocates the text, so it is copied and then freed with g_free.
std::string base64(const std::string & bytes) {
    gchar * text = g_base64_encode(reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
    std::string result(text);
    g_free(text);
    return result;
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

// Apart from any, the kind of the wanted target plays no part here; labels alone decide.
bool target_matches(const EventTarget & wanted, const Listener & listener) {
    // An emit to any reaches every listener; an emit to a label reaches that window's listeners and the
    // listeners that asked for that label.
    if (wanted.kind == EventTarget::Kind::any)
        return true;
    if (listener.window_label == wanted.label)
        return true;
    // An emit to "main" reaches a listener in window "settings" that asked for "main", but not one
    // there that asked for any: without this kind test a stray label on an any target would count.
    return listener.target.kind != EventTarget::Kind::any && listener.target.label == wanted.label;
}

} // namespace

// Builds the script that hands an answer to the page. The body goes in as it is, so a text reply
// must already be valid JSON: id 7 with body null gives (7,true,null). The binary form carries no
// ok flag. The ?. makes the call do nothing in a page that has not defined the function.
void App::Impl::deliver_reply(const std::string & window_label, std::int64_t id, bool ok,
                              const std::string & body, bool binary) {
    std::string script =
        binary ? "window.__SONVERA_IPC_REPLY_BYTES__?.(" + std::to_string(id) + ",\"" + base64(body) + "\")"
               : "window.__SONVERA_IPC_REPLY__?.(" + std::to_string(id) + "," + (ok ? "true" : "false") +
                     "," + body + ")";
    evaluate(window_label, script);
}

// Takes one message from a page through token check, shape check and routing. Messages that fail
// the first two are only counted in refused and get no answer; from the Reply on, failures found
// here are answered with a rejection.
void App::Impl::dispatch(const std::string & window_label, const std::string & message) {
    auto app = self.lock();
    // With exceptions turned off, bad JSON gives a discarded value, which is_object() then turns
    // away.
    auto envelope = nlohmann::json::parse(message, nullptr, false);
    if (!app || !envelope.is_object() || !envelope.contains("token") || !envelope["token"].is_string() ||
        envelope["token"].get<std::string>() != bridge_token) {
        ++refused;
        return;
    }
    // The envelope is not const, so a missing key reads as null and fails its type test like a
    // wrong type would.
    if (!envelope["id"].is_number_integer() || !envelope["cmd"].is_string() ||
        !envelope["args"].is_string()) {
        ++refused;
        return;
    }
    auto id = envelope["id"].get<std::int64_t>();
    auto command = envelope["cmd"].get<std::string>();
    // The reply holds the App weakly, so a handler that keeps it for later does not keep the App
    // alive. An answer that comes after the App is gone is dropped.
    std::weak_ptr<App> weak = app;
    Reply reply([weak, window_label, id](bool ok, std::string body, bool binary) {
        auto app = weak.lock();
        if (!app)
            return;
        // A handler may answer from a pool thread, so the script is run through the main loop. The
        // posted work holds the App strongly until it has run.
        app->post_to_main([app, window_label, id, ok, body = std::move(body), binary] {
            app->impl().deliver_reply(window_label, id, ok, body, binary);
        });
    });

    if (command.starts_with("plugin:")) {
        // Access is checked before the lookup, so a command that is not allowed gets the same
        // answer whether or not a plugin has it.
        if (!command_allowed(context.access, command, window_label)) {
            reply.reject_text(not_allowed_text(command));
            return;
        }
        auto bar = command.find('|');
        const PluginCommand * handler = nullptr;
        if (bar != std::string::npos) {
            // "plugin:" is 7 characters long. In "plugin:fs|open" the bar is at 9, so the plugin
            // is substr(7, 2), "fs", and the command is what follows from 10, "open".
            auto plugin = plugins.find(std::string_view(command).substr(7, bar - 7));
            if (plugin != plugins.end()) {
                auto it = plugin->second.commands.find(std::string_view(command).substr(bar + 1));
                if (it != plugin->second.commands.end())
                    handler = &it->second;
            }
        }
        if (!handler) {
            reply.reject_text(not_found_text(command));
            return;
        }
        // The arguments travel as JSON text inside the envelope. Anything but an object becomes an
        // empty one, so handlers can look up keys without testing for that first.
        auto args = nlohmann::json::parse(envelope["args"].get<std::string>(), nullptr, false);
        if (!args.is_object())
            args = nlohmann::json::object();
        // A handler that throws (an argument of an unexpected type, say) must not unwind through GTK.
        try {
            (*handler)(PluginCall{command, std::move(args), window_label, app, reply});
        } catch (const std::exception & failure) {
            // A handler can answer and then throw; the page must not get a second answer for the
            // same id.
            if (!reply.answered())
                reply.reject_text("invalid args for command `" + command + "`: " + failure.what());
        }
        return;
    }

    // The application's handler gets the argument text unparsed. Call takes a copy of the command,
    // so the name is still there for the rejection after the call is moved away.
    Call call{command, envelope["args"].get<std::string>(), window_label, app, reply};
    if (!command_handler || !command_handler(std::move(call)))
        reply.reject_text(not_found_text(command));
}

// Copies the matching listeners under the lock and runs the scripts later without it. A listener
// removed in between still gets this event. The payload is pasted into the script, so it must be
// valid JSON.
void App::emit(std::string_view event, std::string payload_json, EventTarget target) {
    std::vector<Listener> matched;
    {
        std::lock_guard lock(impl_->listeners_mutex);
        for (auto & listener : impl_->listeners)
            if (listener.event == event && target_matches(target, listener))
                matched.push_back(listener);
    }
    if (matched.empty())
        return;
    auto app = shared_from_this();
    post_to_main(
        [app, matched = std::move(matched), event = std::string(event), payload = std::move(payload_json)] {
            for (auto & listener : matched) {
                // The event name is dumped as JSON to get its quotes and escapes; the payload is
                // JSON already. A result looks like {"event":"tick","id":3,"payload":null}.
                auto data = "{\"event\":" + nlohmann::json(event).dump() +
                            ",\"id\":" + std::to_string(listener.id) + ",\"payload\":" + payload + "}";
                app->impl().evaluate(listener.window_label, "window.__SONVERA_IPC_CALLBACK__?.(" +
                                                                std::to_string(listener.handler) + "," +
                                                                data + ")");
            }
        });
}

namespace {

// A missing target arrives as null and gives the default EventTarget. A kind that is none of the
// three names leaves the default kind but keeps the label.
EventTarget read_target(const nlohmann::json & value) {
    EventTarget target;
    if (!value.is_object())
        return target;
    auto kind = value.value("kind", std::string("Any"));
    target.label = value.value("label", std::string());
    if (kind == "AnyLabel")
        target.kind = EventTarget::Kind::any_label;
    else if (kind == "Window")
        target.kind = EventTarget::Kind::window;
    else if (kind == "Webview")
        target.kind = EventTarget::Kind::webview;
    return target;
}

// The arguments are const here, where [] on a missing key is undefined, so contains must come
// first.
std::string payload_text(const nlohmann::json & args) {
    return args.contains("payload") ? args["payload"].dump() : "null";
}

} // namespace

Plugin event_plugin() {
    Plugin plugin{.name = "event", .commands = {}, .page_scripts = {}};
    plugin.commands["listen"] = [](PluginCall call) {
        if (!call.args["event"].is_string() || !call.args["handler"].is_number_integer()) {
            call.reply.reject_text("invalid args for listen: event and handler are required");
            return;
        }
        auto & impl = call.app->impl();
        std::lock_guard lock(impl.listeners_mutex);
        // The id is taken under the same lock as the insertion, so two calls at once cannot get
        // the same one.
        auto id = impl.next_listener++;
        impl.listeners.push_back(Listener{id, call.args["event"].get<std::string>(),
                                          read_target(call.args["target"]), call.window_label,
                                          call.args["handler"].get<std::int64_t>()});
        call.reply.resolve(std::to_string(id));
    };
    plugin.commands["unlisten"] = [](PluginCall call) {
        auto & impl = call.app->impl();
        auto id = call.args.value("eventId", std::uint64_t{0});
        std::lock_guard lock(impl.listeners_mutex);
        // The window label is compared too, so a page cannot remove another window's listener by
        // its id. An id that matches nothing still resolves.
        std::erase_if(impl.listeners,
                      [&](const Listener & l) { return l.id == id && l.window_label == call.window_label; });
        call.reply.resolve("null");
    };
    plugin.commands["emit"] = [](PluginCall call) {
        if (!call.args["event"].is_string())
            return call.reply.reject_text("invalid args for emit: event is required");
        call.app->emit(call.args["event"].get<std::string>(), payload_text(call.args));
        call.reply.resolve("null");
    };
    plugin.commands["emit_to"] = [](PluginCall call) {
        if (!call.args["event"].is_string())
            return call.reply.reject_text("invalid args for emit_to: event is required");
        call.app->emit(call.args["event"].get<std::string>(), payload_text(call.args),
                       read_target(call.args["target"]));
        call.reply.resolve("null");
    };
    return plugin;
}

Plugin resources_plugin() {
    Plugin plugin{.name = "resources", .commands = {}, .page_scripts = {}};
    plugin.commands["close"] = [](PluginCall call) {
        auto rid = call.args.value("rid", std::uint32_t{0});
        if (!call.app->close_resource(rid))
            return call.reply.reject_text("resource id " + std::to_string(rid) + " is invalid");
        call.reply.resolve("null");
    };
    return plugin;
}

} // namespace desktop
