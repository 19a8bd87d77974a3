#include "http/url.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>

namespace sonvera::http {
namespace {

struct UrlDeleter {
    void operator()(CURLU * url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char * text) const { curl_free(text); }
};

std::unique_ptr<CURLU, UrlDeleter> parse(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle)
        return nullptr;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return handle;
}

std::optional<std::string> part(CURLU * url, CURLUPart which, unsigned flags = 0) {
    char * raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr)
        return std::nullopt;
    std::unique_ptr<char, TextDeleter> owned(raw);
    return std::string(raw);
}

} // namespace

std::optional<std::string> origin_of(std::string_view url) {
    auto handle = parse(url);
    if (!handle)
        return std::nullopt;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    std::string lower = *host;
    for (char & c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return fmt::format("{}://{}:{}", *scheme, lower, *port);
}

std::string loggable_url(std::string_view url) {
    auto handle = parse(url);
    if (!handle)
        return "<invalid URL>";
    curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return part(handle.get(), CURLUPART_URL).value_or("<invalid URL>");
}

} // namespace sonvera::http
