// Plays the model hub and the file host: the input is the series of raw HTTP answers (status line,
// headers, body) the downloads receive, one per request, separated by a line "===". Every request goes
// through a proxy on the loopback interface that gives the next answer, so redirects to any host stay on
// this machine. The first byte picks the road: the hub client (HEAD, then ranged GETs, into the hub's
// cache layout) or the resumable mirror download (optionally resuming a partial file).
// Whatever the answers, no file may land outside the download's own folder, and a finished download
// holds exactly the bytes it announced.
#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/hub_client.h"
#include "managers/model/download/resumable_download.h"
#include "managers/model/download/sha256.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sonvera::models;

constexpr std::string_view separator = "\n===\n";
const std::string no_more_answers = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Answers each connection with the next scripted answer, then closes it.
class AnsweringProxy {
public:
    AnsweringProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    int port() const { return port_; }

    void script(std::deque<std::string> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }

private:
    std::string next_answer() {
        std::lock_guard lock(mutex_);
        if (answers_.empty())
            return no_more_answers;
        std::string answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    void serve() {
        for (;;) {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            // The request head, which ends with an empty line; its content does not matter here.
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string answer = next_answer();
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t put = ::send(peer, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            ::shutdown(peer, SHUT_WR);
            while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(peer);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::deque<std::string> answers_;
};

struct QuietProgress final : HubProgress {
    void init(std::uint64_t, std::string_view) override {}
    void update(std::uint64_t) override {}
    void finish() override {}
};

AnsweringProxy & proxy() {
    static AnsweringProxy instance;
    return instance;
}

const fs::path & scratch() {
    static const fs::path path = [] {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("sonvera-hub-fuzz-" + std::to_string(::getpid()));
    }();
    return path;
}

void remove_scratch() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
}

// Every path below `root`, even through links, stays inside `root`.
bool stays_inside(const fs::path & root) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(root, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path resolved = fs::weakly_canonical(it->path(), ec);
        const auto [end, _] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
        if (end != base.end())
            return false;
    }
    return true;
}

std::string file_bytes(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void run_hub(const fs::path & cache) {
    HubClientConfig config;
    config.cache_dir = cache;
    config.endpoint = "http://hub.invalid";
    config.streams = 1;
    config.size_limit = 1 << 20;
    config.timings.connect_timeout = 2s;
    config.timings.response_deadline = 2s;
    config.timings.stall_limit = 2s;
    auto client = HubClient::build(config);
    if (!client)
        std::abort();
    QuietProgress progress;
    const auto file = client->download("org/model", "main", "dir/model.gguf", progress, [] { return false; });
    if (!stays_inside(cache))
        std::abort();
    if (file) {
        if (!file->path.lexically_normal().string().starts_with(
                (cache / "models--org--model" / "snapshots").string()))
            std::abort();
        const std::string bytes = file_bytes(file->path);
        if (file->sha256) {
            Sha256 digest;
            digest.update(bytes);
            if (digest.finish_hex() != *file->sha256)
                std::abort();
        }
    }
}

void run_mirror(const fs::path & folder, bool resume) {
    const fs::path partial = folder / "model.gguf.partial";
    fs::create_directories(folder);
    if (resume)
        std::ofstream(partial, std::ios::binary) << "0123456789";
    ResumableRequest request;
    request.target.id = "model";
    request.url = "http://files.invalid/model.gguf";
    request.partial_path = partial;
    request.size_limit = 1 << 20;
    TransferTimings timings;
    timings.connect_timeout = 2s;
    timings.response_deadline = 2s;
    timings.stall_limit = 2s;
    const CancellationToken token;
    const auto outcome = download_with_resume([](std::string_view, const std::string &) {}, request, token, timings);
    if (!stays_inside(folder))
        std::abort();
    if (outcome && *outcome == DownloadOutcome::completed) {
        std::error_code ec;
        if (fs::file_size(partial, ec) > *request.size_limit || ec)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    spdlog::set_level(spdlog::level::off);
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy().port());
    for (const char * name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::setenv(name, address.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    scratch(); // made before the exit handler, so it outlives it
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    if (size == 0)
        return 0;
    const unsigned mode = data[0];
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::deque<std::string> answers;
    for (std::size_t start = 0; answers.size() < 8;) {
        const auto end = text.find(separator, start);
        answers.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + separator.size();
    }
    proxy().script(std::move(answers));

    remove_scratch();
    if (mode % 2 == 0)
        run_hub(scratch() / "hub");
    else
        run_mirror(scratch() / "models", (mode & 2) != 0);
    return 0;
}
