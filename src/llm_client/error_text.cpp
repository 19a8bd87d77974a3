/*
 * Turns failed requests into one-line texts that can be logged and shown. Addresses lose their
 * credentials and query, response bodies lose the API key, and causes are joined into a chain.
 * format_http_error_chain also writes its text to the error log, so callers only need to pass it
 * on.
 */
#include "llm_client/error_text.h"

#include "llm_client/log.h"
#include "llm_client/utf8.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace sonvera::llm_client {
namespace {

struct UrlCleanup {
    void operator()(CURLU * url) const { curl_url_cleanup(url); }
};
// Strings from curl_url_get belong to libcurl's allocator and must go back through curl_free.
struct PartFree {
    void operator()(char * part) const { curl_free(part); }
};

constexpr std::size_t max_causes = 16;
constexpr std::size_t short_body_bytes = 300;

// Several flags may be set at once, giving for example "connect, timeout" in this fixed order.
std::string kinds_of(const HttpError & error) {
    std::string kinds;
    auto add = [&](bool on, std::string_view name) {
        if (!on)
            return;
        if (!kinds.empty())
            kinds += ", ";
        kinds += name;
    };
    add(error.builder, "builder");
    add(error.connect, "connect");
    add(error.request, "request");
    add(error.redirect, "redirect");
    add(error.timeout, "timeout");
    add(error.status, "status");
    add(error.body, "body");
    add(error.decode, "decode");
    add(error.upgrade, "upgrade");
    return kinds.empty() ? "unknown" : kinds;
}

} // namespace

std::string format_http_error_chain(std::string_view context, const HttpError & error) {
    std::string text = fmt::format("{} (kind: {}", context, kinds_of(error));
    if (error.url)
        text += ", url: " + display_url_for_log(*error.url);
    text += ")";
    if (!error.decode && !error.causes.empty()) {
        text += ": caused by: ";
        for (std::size_t i = 0; i < error.causes.size() && i < max_causes; ++i) {
            if (i > 0)
                text += " -> ";
            text += error.causes[i];
        }
    } else if (!error.url) {
        text += ": " + error.description;
    }
    llm_log().error("{}", text);
    return text;
}

std::string display_url_for_log(const std::string & text) {
    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return "<invalid URL>";
    // Setting a part to null removes it, so only scheme, host, port and path are left to show.
    for (auto part :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
        curl_url_set(url.get(), part, nullptr, 0);
    char * shown = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &shown, 0) != CURLUE_OK || shown == nullptr)
        return "<invalid URL>";
    std::unique_ptr<char, PartFree> owned(shown);
    return owned.get();
}

std::string error_body_for_log(std::string_view body, std::string_view api_key, bool debug_mode) {
    std::string text(body);
    if (!api_key.empty()) {
        // The search resumes 10 characters on, the length of "[REDACTED]"; otherwise a key such as
        // "RED" would be found inside its own replacement forever.
        for (std::size_t at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + 10))
            text.replace(at, api_key.size(), "[REDACTED]");
    }
    // Cut after the key is replaced, since a key lying across byte 300 would otherwise leave its
    // first part in the text.
    if (!debug_mode && text.size() > short_body_bytes)
        text = std::string(utf8_prefix(text, short_body_bytes)) + "…";
    return text;
}

} // namespace sonvera::llm_client
