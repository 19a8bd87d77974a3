#pragma once
// A language-model provider double on the loopback interface: it records every request and answers each
// with the next scripted response (404 when none is left). One connection at a time, "Connection: close".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonvera::llm_client::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Header names compare without case.
    std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
};

ScriptedResponse json_response(std::string body, int status = 200, std::string reason = "OK");
// A Chat Completions answer with one choice holding `content`.
ScriptedResponse chat_answer(std::string_view content, std::string_view finish_reason = "stop");

class MockProvider {
public:
    // Port 0 asks for any free port; a taken port is an error with the system's text.
    static std::expected<std::unique_ptr<MockProvider>, std::string> start(std::uint16_t port = 0);
    ~MockProvider();
    MockProvider(const MockProvider &) = delete;
    MockProvider & operator=(const MockProvider &) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;
    void push(ScriptedResponse response);
    std::vector<RecordedRequest> requests() const;

private:
    MockProvider(int listener, std::uint16_t port);
    void serve();
    void handle(int connection);

    int listener_;
    std::uint16_t port_;
    mutable std::mutex lock_;
    std::condition_variable stopping_;
    bool stop_ = false;
    std::deque<ScriptedResponse> script_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

} // namespace sonvera::llm_client::testing
