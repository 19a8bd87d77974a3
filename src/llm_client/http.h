#pragma once
// One HTTP exchange over libcurl: a client is a set of default headers and time limits, a request is sent
// once and its answer read whole (bounded). Redirects are followed here rather than by libcurl, so that
// credential headers never travel to another origin.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvera::llm_client {

struct Header {
    std::string name;
    std::string value;
    // Dropped when a redirect leads to another scheme, host or port.
    bool credential = false;
};

struct HttpLimits {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{120'000};
    std::size_t max_body_bytes = 16u << 20;
    int max_redirects = 10;
};

struct HttpClient {
    std::vector<Header> headers;
    HttpLimits limits;
};

// What went wrong with one exchange, in the kinds the error texts name.
struct HttpError {
    bool builder = false;
    bool connect = false;
    bool request = false;
    bool redirect = false;
    bool timeout = false;
    bool status = false;
    bool body = false;
    bool decode = false;
    bool upgrade = false;
    std::optional<std::string> url;
    std::string description;
    // Immediate cause first.
    std::vector<std::string> causes;
};

struct HttpResponse {
    long status = 0;
    std::string version; // "HTTP/1.1"
    std::string final_url;
    std::string content_type;
    std::string body;
};

std::expected<HttpResponse, HttpError> http_get(const HttpClient & client, const std::string & url);
std::expected<HttpResponse, HttpError> http_post(const HttpClient & client, const std::string & url,
                                                 const std::string & body);

// "200 OK", "401 Unauthorized"; the number alone for a status without a known phrase.
std::string status_text(long status);

// The body as text: UTF-8 with invalid sequences replaced by U+FFFD (the only character set providers
// answer with; a body in another declared set is read the same way).
std::string body_text(const HttpResponse & response);

// True when both URLs share scheme, host and port.
bool same_origin(const std::string & a, const std::string & b);

} // namespace sonvera::llm_client
