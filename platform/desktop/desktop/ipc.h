#pragma once
// The page-facing side of a command: its reply, channels into a window, and event targets.

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

class App;

// Answers one pending page call exactly once; later answers are dropped. Usable from any thread.
class Reply {
public:
    using Sink = std::function<void(bool ok, std::string body, bool binary)>;
    Reply() = default;
    explicit Reply(Sink sink);

    void resolve(std::string json_text) const;
    void reject(std::string json_text) const;
    void reject_text(const std::string & text) const; // the text as a JSON string
    void resolve_binary(std::string bytes) const;     // reaches the page as an ArrayBuffer
    bool answered() const;

private:
    struct State {
        Sink sink;
        std::atomic<bool> answered{false};
    };
    void answer(bool ok, std::string body, bool binary) const;
    std::shared_ptr<State> state_;
};

// One call of an application command, as the bridge delivers it on the main thread.
struct Call {
    std::string command;
    std::string args_json; // a JSON object
    std::string window_label;
    std::shared_ptr<App> app;
    Reply reply;
};

// One call of a plugin command, its arguments already read.
struct PluginCall {
    std::string command; // the full "plugin:<name>|<command>"
    nlohmann::json args;
    std::string window_label;
    std::shared_ptr<App> app;
    Reply reply;
};
using PluginCommand = std::function<void(PluginCall)>;

// Where an event goes; `label` empty with kind any means every listener.
struct EventTarget {
    enum class Kind { any, any_label, window, webview };
    Kind kind = Kind::any;
    std::string label;
};

// A one-way stream into a page; messages arrive in order. Copies share the stream.
class Channel {
public:
    using Sink = std::function<void(std::string delivery_json)>;
    Channel(Sink sink);
    void send(const nlohmann::json & message) const;
    void close() const;

private:
    struct State {
        Sink sink;
        std::atomic<std::uint64_t> next{0};
        std::atomic<bool> closed{false};
    };
    std::shared_ptr<State> state_;
};

} // namespace desktop
