#pragma once

#include "http/curl_handles.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvera::http {

struct Request {
    std::string method = "GET"; // "GET" or "HEAD"
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::chrono::milliseconds connect_timeout{15000};
    // Redirects are followed by libcurl only when asked; callers that must judge every hop follow
    // them themselves.
    bool follow_redirects = false;
    long max_redirects = 10;
};

// The head of the final response.
struct Head {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased, in arrival order
    std::optional<std::uint64_t> content_length;              // only when the length is declared exactly
    std::optional<std::string> redirect_url;                  // a 3xx's Location, made absolute
    // The last value of the header, or none.
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct Failure {
    enum class Kind { error, timed_out, stopped };
    Kind kind;
    std::string text;
};

// A piece of the body; empty with `end` set when the body is complete.
struct Piece {
    std::string data;
    bool end = false;
};

using StopCheck = std::function<bool()>;

// One HTTP exchange driven by its caller: each wait runs the transfer until the awaited thing arrives,
// the deadline passes or the stop check answers true (it is asked at least every 50 ms).
class Transfer {
public:
    static std::expected<std::unique_ptr<Transfer>, std::string> start(const Request & request);
    ~Transfer();
    Transfer(const Transfer &) = delete;
    Transfer & operator=(const Transfer &) = delete;

    std::expected<Head, Failure> wait_head(std::chrono::steady_clock::time_point until,
                                           const StopCheck & stop);
    std::expected<Piece, Failure> next(std::chrono::steady_clock::time_point until, const StopCheck & stop);

private:
    Transfer() = default;
    static std::size_t on_header(char * data, std::size_t size, std::size_t count, void * self);
    static std::size_t on_body(char * data, std::size_t size, std::size_t count, void * self);
    std::expected<void, Failure> drive(std::chrono::steady_clock::time_point until, const StopCheck & stop,
                                       const std::function<bool()> & ready);
    std::string error_text() const;
    Head finish_head();

    EasyHandle easy_;
    MultiHandle multi_;
    HeaderList headers_;
    std::vector<std::pair<std::string, std::string>> received_;
    long last_status_ = 0;
    bool follow_ = false;
    bool head_complete_ = false;
    bool body_started_ = false;
    bool done_ = false;
    bool paused_ = false;
    CURLcode result_ = CURLE_OK;
    std::string body_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
};

} // namespace sonvera::http
