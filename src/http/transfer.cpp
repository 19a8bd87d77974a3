#include "http/transfer.h"

#include <charconv>
#include <fmt/format.h>

namespace sonvera::http {
namespace {

constexpr std::size_t pause_above = 1 << 20;
constexpr auto poll_step = std::chrono::milliseconds(50);

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char & c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

std::optional<std::string> Head::header(std::string_view lower_name) const {
    std::optional<std::string> found;
    for (const auto & [name, value] : headers)
        if (name == lower_name)
            found = value;
    return found;
}

std::expected<std::unique_ptr<Transfer>, std::string> Transfer::start(const Request & request) {
    ensure_curl_initialised();
    std::unique_ptr<Transfer> t(new Transfer());
    t->easy_.reset(curl_easy_init());
    t->multi_.reset(curl_multi_init());
    if (!t->easy_ || !t->multi_)
        return std::unexpected(std::string("failed to create an HTTP handle"));
    CURL * easy = t->easy_.get();
    t->follow_ = request.follow_redirects;
    for (const std::string & header : request.headers) {
        curl_slist * grown = curl_slist_append(t->headers_.get(), header.c_str());
        if (grown == nullptr)
            return std::unexpected(std::string("failed to build the request headers"));
        (void)t->headers_.release();
        t->headers_.reset(grown);
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer_);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, request.max_redirects);
    if (request.method == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (t->headers_)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers_.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    if (curl_multi_add_handle(t->multi_.get(), easy) != CURLM_OK)
        return std::unexpected(std::string("failed to start the HTTP request"));
    return t;
}

Transfer::~Transfer() {
    if (multi_ && easy_)
        curl_multi_remove_handle(multi_.get(), easy_.get());
}

std::size_t Transfer::on_header(char * data, std::size_t size, std::size_t count, void * self) {
    auto & t = *static_cast<Transfer *>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after an interim answer or a followed redirect).
        t.received_.clear();
        t.head_complete_ = false;
        const auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            const std::string_view rest = line.substr(space + 1);
            std::from_chars(rest.data(), rest.data() + rest.size(), status);
        }
        t.last_status_ = status;
        return size * count;
    }
    const std::string trimmed = trim(line);
    if (trimmed.empty()) {
        const bool interim = t.last_status_ >= 100 && t.last_status_ < 200;
        const bool followed = t.follow_ && t.last_status_ >= 300 && t.last_status_ < 400 &&
                              std::any_of(t.received_.begin(), t.received_.end(),
                                          [](const auto & h) { return h.first == "location"; });
        if (!interim && !followed)
            t.head_complete_ = true;
        return size * count;
    }
    const auto colon = trimmed.find(':');
    if (colon != std::string::npos)
        t.received_.emplace_back(lower(trimmed.substr(0, colon)), trim(trimmed.substr(colon + 1)));
    return size * count;
}

std::size_t Transfer::on_body(char * data, std::size_t size, std::size_t count, void * self) {
    auto & t = *static_cast<Transfer *>(self);
    if (t.body_.size() >= pause_above) {
        t.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.body_started_ = true;
    t.head_complete_ = true;
    t.body_.append(data, size * count);
    return size * count;
}

std::string Transfer::error_text() const {
    if (error_buffer_[0] != '\0')
        return fmt::format("{}: {}", curl_easy_strerror(result_), error_buffer_);
    return curl_easy_strerror(result_);
}

std::expected<void, Failure> Transfer::drive(std::chrono::steady_clock::time_point until,
                                             const StopCheck & stop, const std::function<bool()> & ready) {
    for (;;) {
        if (ready())
            return {};
        if (stop && stop())
            return std::unexpected(Failure{Failure::Kind::stopped, "stopped"});
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return std::unexpected(Failure{Failure::Kind::timed_out, "timed out"});
        int running = 0;
        if (curl_multi_perform(multi_.get(), &running) != CURLM_OK)
            return std::unexpected(Failure{Failure::Kind::error, "the HTTP transfer broke down"});
        int queued = 0;
        while (CURLMsg * message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                done_ = true;
                result_ = message->data.result;
            }
        }
        if (ready())
            return {};
        if (done_)
            return {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        const int wait = static_cast<int>(std::max<long long>(1, std::min(left, poll_step).count()));
        curl_multi_poll(multi_.get(), nullptr, 0, wait, nullptr);
    }
}

Head Transfer::finish_head() {
    Head head;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &head.status);
    if (head.status == 0)
        head.status = last_status_;
    head.headers = received_;
    const bool chunked = [&] {
        auto encoding = head.header("transfer-encoding");
        return encoding && lower(*encoding).find("chunked") != std::string::npos;
    }();
    if (auto length = head.header("content-length"); length && !chunked) {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (error == std::errc() && end == length->data() + length->size())
            head.content_length = value;
    }
    char * redirect = nullptr;
    if (head.status >= 300 && head.status < 400 &&
        curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
        head.redirect_url = std::string(redirect);
    return head;
}

std::expected<Head, Failure> Transfer::wait_head(std::chrono::steady_clock::time_point until,
                                                 const StopCheck & stop) {
    auto driven = drive(until, stop, [&] { return head_complete_; });
    if (!driven)
        return std::unexpected(driven.error());
    if (!head_complete_ && done_ && result_ != CURLE_OK)
        return std::unexpected(Failure{Failure::Kind::error, error_text()});
    return finish_head();
}

std::expected<Piece, Failure> Transfer::next(std::chrono::steady_clock::time_point until,
                                             const StopCheck & stop) {
    auto driven = drive(until, stop, [&] { return !body_.empty(); });
    if (!driven)
        return std::unexpected(driven.error());
    if (!body_.empty()) {
        Piece piece{std::move(body_), false};
        body_.clear();
        if (paused_) {
            paused_ = false;
            curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        }
        return piece;
    }
    if (result_ != CURLE_OK)
        return std::unexpected(Failure{Failure::Kind::error, error_text()});
    return Piece{{}, true};
}

} // namespace sonvera::http
