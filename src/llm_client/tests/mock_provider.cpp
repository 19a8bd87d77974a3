/*
 * Runs a small HTTP/1.1 server over raw sockets on one background thread. The socket is already
 * listening before that thread exists, so a client may connect as soon as start returns. The
 * test's thread adds responses and reads the record while the server thread consumes and fills
 * them, both under lock_. Each connection carries one request, which is read in full, recorded,
 * and then answered from the front of the script.
 */
#include "mock_provider.h"

#include "json/writer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sonvera::llm_client::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A send may take fewer bytes than offered, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE that
// would end the test process; the remaining bytes are then dropped.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

// When a header was sent more than once, the first one in arrival order is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto & [key, value] : headers)
        if (same_name(key, name))
            return value;
    return std::nullopt;
}

ScriptedResponse json_response(std::string body, int status, std::string reason) {
    return {status, std::move(reason), {{"Content-Type", "application/json"}}, std::move(body), {}};
}

ScriptedResponse chat_answer(std::string_view content, std::string_view finish_reason) {
    // The quoted text brings its own quotation marks, which is why the content placeholder below
    // has none. finish_reason goes in verbatim, so it must need no JSON escaping.
    auto quoted = json::quote(content).value_or("\"\"");
    return json_response(fmt::format(R"({{"id":"x","choices":[{{"index":0,"message":{{"role":"assistant",)"
                                     R"("content":{}}},"finish_reason":"{}"}}]}})",
                                     quoted, finish_reason));
}

std::expected<std::unique_ptr<MockProvider>, std::string> MockProvider::start(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        // The text is taken before close, which may overwrite errno.
        std::string error = std::strerror(errno);
        ::close(fd);
        return std::unexpected(error);
    }
    // With port 0 the kernel picks the port at bind, so the real number has to be read back from
    // the socket.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return std::unique_ptr<MockProvider>(new MockProvider(fd, ntohs(address.sin_port)));
}

MockProvider::MockProvider(int listener, std::uint16_t port) : listener_(listener), port_(port) {
    // Started in the body, when every member is already initialised, because serve uses the lock
    // and the stop flag at once.
    thread_ = std::thread([this] { serve(); });
}

// The flag changes under the lock so that a delayed answer cannot miss the wake-up between testing
// stop_ and going to sleep. The join comes before the close, so the thread does not poll a
// descriptor that is already closed.
MockProvider::~MockProvider() {
    {
        std::lock_guard hold(lock_);
        stop_ = true;
    }
    stopping_.notify_all();
    thread_.join();
    ::close(listener_);
}

std::string MockProvider::base_url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

void MockProvider::push(ScriptedResponse response) {
    std::lock_guard hold(lock_);
    script_.push_back(std::move(response));
}

std::vector<RecordedRequest> MockProvider::requests() const {
    std::lock_guard hold(lock_);
    // Returns a copy, so the caller can inspect it while the server thread goes on appending.
    return requests_;
}

void MockProvider::serve() {
    for (;;) {
        {
            std::lock_guard hold(lock_);
            if (stop_)
                return;
        }
        pollfd watch{listener_, POLLIN, 0};
        // The 20 ms limit brings an idle server back to the stop_ check above; a blocking accept
        // would leave the destructor waiting for a client.
        if (::poll(&watch, 1, 20) <= 0)
            continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Runs on this same thread, so a slow or delayed exchange keeps later clients waiting in
        // the listen queue.
        handle(connection);
        ::close(connection);
    }
}

void MockProvider::handle(int connection) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    std::size_t body_length = 0;
    for (;;) {
        // The 4 is the length of the blank-line marker after the headers. With header_end 60 and a
        // body of 10 bytes, the request is complete at 74 bytes.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length)
            break;
        pollfd watch{connection, POLLIN, 0};
        // The five seconds apply to each wait for more bytes, not to the whole request. A request
        // given up here or below is neither recorded nor answered, and uses up no scripted
        // response.
        if (::poll(&watch, 1, 5000) <= 0)
            return;
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        data.append(buffer, static_cast<std::size_t>(n));
        // The search covers all data received so far, so a marker split between two reads is still
        // found. Once it is found, the length is not parsed again.
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
            const auto at = data.find("\r\n");
            (void)at;
            std::string lowered = data.substr(0, header_end);
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // The leading line break ties the match to the start of a header line, and 17 is the
            // length of the searched text. Without this header the body length stays 0.
            if (auto cl = lowered.find("\r\ncontent-length:"); cl != std::string::npos)
                body_length = std::stoul(lowered.substr(cl + 17));
        }
    }
    RecordedRequest request;
    const std::string head = data.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // from position 4.
    const auto space1 = first.find(' '), space2 = first.rfind(' ');
    request.method = first.substr(0, space1);
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    request.body = data.substr(header_end + 4, body_length);

    ScriptedResponse response{404, "Not Found", {}, "no scripted response", {}};
    {
        std::unique_lock hold(lock_);
        // Recorded before any byte of the answer is sent, so a client that has its response will
        // find its request in requests().
        requests_.push_back(std::move(request));
        if (!script_.empty()) {
            response = std::move(script_.front());
            script_.pop_front();
        }
        // wait_for releases the lock while it waits, so push and requests keep working during a
        // delay. If the double is being destroyed, the connection closes without an answer.
        if (response.delay.count() > 0 && stopping_.wait_for(hold, response.delay, [this] { return stop_; }))
            return;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                  response.status, response.reason, response.body.size());
    for (const auto & [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n" + response.body;
    write_all(connection, out);
}

} // namespace sonvera::llm_client::testing
