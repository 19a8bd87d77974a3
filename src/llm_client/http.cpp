/*
 * Sends a GET or POST through libcurl and follows redirects itself, with a fresh easy handle per
 * hop, until a final response, a transfer failure or the redirect limit ends the loop. Both public
 * request functions run through exchange, which collects the body in a bounded Sink, has
 * transfer_error turn libcurl codes into an HttpError, and compares origins on each hop to decide
 * whether credential headers go along. An HTTP error status such as 404 still comes back as an
 * HttpResponse, so callers must check the status themselves.
 */
#include "llm_client/http.h"

#include "llm_client/utf8.h"

#include <curl/curl.h>

#include <memory>

namespace sonvera::llm_client {
namespace {

// These deleters let unique_ptr release each libcurl object with its matching function, on early
// returns as well.
struct EasyCleanup {
    void operator()(CURL * easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct ListFree {
    void operator()(curl_slist * list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

struct HttpUrlCleanup {
    void operator()(CURLU * url) const { curl_url_cleanup(url); }
};

struct HttpPartFree {
    void operator()(char * part) const { curl_free(part); }
};

// Holds one hop's body, which never grows past limit; overflow tells a refused chunk apart from
// other write errors.
struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool overflow = false;
};

// Returning fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR, so a chunk that
// would pass the limit is refused whole. With a limit of 10 and 8 bytes held, a chunk of 2 still
// fits, while one of 3 sets overflow.
std::size_t write_body(char * data, std::size_t size, std::size_t count, void * user) {
    auto & sink = *static_cast<Sink *>(user);
    const std::size_t n = size * count;
    if (sink.body.size() + n > sink.limit) {
        sink.overflow = true;
        return 0;
    }
    sink.body.append(data, n);
    return n;
}

std::string version_name(long version) {
    switch (version) {
    case CURL_HTTP_VERSION_1_0:
        return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
        return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
        return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
        return "HTTP/3.0";
    default:
        return "HTTP/?";
    }
}

// Sorts a libcurl code into the error kinds. The causes run from specific to general: the overflow
// note or libcurl's detail text first, then the generic text for the code.
HttpError transfer_error(CURLcode code, const char * detail, const std::string & url, bool redirected,
                         bool overflow, bool connected) {
    HttpError error;
    error.url = url;
    switch (code) {
    // A bad address belongs to the caller on the first hop, but to the server once a redirect has
    // supplied it.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        (redirected ? error.redirect : error.builder) = true;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        error.connect = error.request = true;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        // A timeout counts as a connect failure only if no connection was made; a slow answer
        // gives request and timeout alone.
        error.connect = !connected;
        error.request = error.timeout = true;
        break;
    case CURLE_WRITE_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
        error.body = true;
        break;
    default:
        error.request = true;
        break;
    }
    error.description = error.body ? "error reading response body" : "error sending request";
    if (overflow)
        error.causes.push_back("response body larger than the allowed size");
    else if (detail != nullptr && *detail != '\0')
        error.causes.emplace_back(detail);
    error.causes.emplace_back(curl_easy_strerror(code));
    return error;
}

struct Origin {
    std::string scheme, host, port;
    friend bool operator==(const Origin &, const Origin &) = default;
};

// Yields nullopt when libcurl cannot parse the text, for example when it has no scheme.
std::optional<Origin> origin_of(const std::string & text) {
    std::unique_ptr<CURLU, HttpUrlCleanup> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char * value = nullptr;
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr)
            return {};
        // libcurl allocated this text, so it is copied out and then released with curl_free.
        std::unique_ptr<char, HttpPartFree> owned(value);
        return owned.get();
    };
    return Origin{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0),
                  part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// The time and size limits are set on each hop's handle, so a chain of redirects can take longer
// than one total_timeout.
std::expected<HttpResponse, HttpError> exchange(const HttpClient & client, const std::string & first_url,
                                                std::optional<std::string> post_body) {
    std::string url = first_url;
    for (int hop = 0;; ++hop) {
        Easy easy(curl_easy_init());
        if (!easy) {
            HttpError error;
            error.builder = true;
            error.description = "the HTTP library could not be initialised";
            return std::unexpected(error);
        }
        CURL * e = easy.get();
        char detail[CURL_ERROR_SIZE] = {};
        Sink sink{{}, client.limits.max_body_bytes, false};
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // Set again for each hop, so a redirect to another scheme such as ftp fails as an
        // unsupported protocol.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for timeouts, which do not mix with a multithreaded
        // process.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(client.limits.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(client.limits.total_timeout.count()));
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

        // The comparison is with the first URL, not the previous hop: a chain that leaves the
        // origin and comes back gets the credentials again.
        const bool keep_credentials = same_origin(first_url, url);
        List headers;
        auto append = [&](const std::string & line) {
            // The append returns the list's head, which for a non-empty list is the pointer
            // already held. It is released first because reset would otherwise free the very list
            // it is being given.
            if (curl_slist * grown = curl_slist_append(headers.get(), line.c_str())) {
                (void)headers.release();
                headers.reset(grown);
            }
        };
        for (const auto & header : client.headers)
            if (!header.credential || keep_credentials)
                append(header.name + ": " + header.value);
        // A name without a value removes libcurl's own header, so a larger body is sent without
        // waiting for a "100 Continue".
        append("Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        if (post_body) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            // libcurl does not copy this data, so post_body must stay unchanged until the transfer
            // ends. The explicit size lets the body contain null bytes.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_body->data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        }

        const CURLcode code = curl_easy_perform(e);
        if (code != CURLE_OK) {
            // Stays zero when no connection was made, which is how transfer_error tells a connect
            // timeout from a slow answer.
            curl_off_t connect_time = 0;
            curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time);
            return std::unexpected(
                transfer_error(code, detail, url, hop > 0, sink.overflow, connect_time > 0));
        }

        HttpResponse response;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
        long version = 0;
        curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
        response.version = version_name(version);
        response.final_url = url;
        if (char * type = nullptr; curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            response.content_type = type;
        response.body = std::move(sink.body);

        const long s = response.status;
        char * location = nullptr;
        // libcurl gives the target as an absolute URL even for a relative Location. A redirect
        // status without a Location is returned as an ordinary response.
        const bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                              curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
        if (!redirect)
            return response;
        // With a limit of 10, hops 0 to 9 may redirect and a redirect answer on hop 10 is an
        // error, so at most 11 requests go out.
        if (hop >= client.limits.max_redirects) {
            HttpError error;
            error.redirect = true;
            error.url = url;
            error.description = "error following redirect";
            error.causes.push_back("too many redirects");
            return std::unexpected(error);
        }
        // A 303, and a 301 or 302 after a POST, continue as a GET without the body.
        if (s == 303 || s == 301 || s == 302)
            post_body.reset();
        // Copies the text while the handle that owns it still exists; that handle is cleaned up
        // when this iteration ends.
        url = location;
    }
}

} // namespace

std::expected<HttpResponse, HttpError> http_get(const HttpClient & client, const std::string & url) {
    return exchange(client, url, std::nullopt);
}

std::expected<HttpResponse, HttpError> http_post(const HttpClient & client, const std::string & url,
                                                 const std::string & body) {
    return exchange(client, url, body);
}

// Two URLs that do not parse are not the same origin: without the check on left, two empty
// optionals would compare equal.
bool same_origin(const std::string & a, const std::string & b) {
    const auto left = origin_of(a);
    return left && left == origin_of(b);
}

std::string status_text(long status) {
    const char * phrase = nullptr;
    switch (status) {
    case 200:
        phrase = "OK";
        break;
    case 201:
        phrase = "Created";
        break;
    case 202:
        phrase = "Accepted";
        break;
    case 204:
        phrase = "No Content";
        break;
    case 301:
        phrase = "Moved Permanently";
        break;
    case 302:
        phrase = "Found";
        break;
    case 303:
        phrase = "See Other";
        break;
    case 307:
        phrase = "Temporary Redirect";
        break;
    case 308:
        phrase = "Permanent Redirect";
        break;
    case 400:
        phrase = "Bad Request";
        break;
    case 401:
        phrase = "Unauthorized";
        break;
    case 402:
        phrase = "Payment Required";
        break;
    case 403:
        phrase = "Forbidden";
        break;
    case 404:
        phrase = "Not Found";
        break;
    case 405:
        phrase = "Method Not Allowed";
        break;
    case 408:
        phrase = "Request Timeout";
        break;
    case 409:
        phrase = "Conflict";
        break;
    case 413:
        phrase = "Payload Too Large";
        break;
    case 415:
        phrase = "Unsupported Media Type";
        break;
    case 422:
        phrase = "Unprocessable Entity";
        break;
    case 429:
        phrase = "Too Many Requests";
        break;
    case 500:
        phrase = "Internal Server Error";
        break;
    case 501:
        phrase = "Not Implemented";
        break;
    case 502:
        phrase = "Bad Gateway";
        break;
    case 503:
        phrase = "Service Unavailable";
        break;
    case 504:
        phrase = "Gateway Timeout";
        break;
    default:
        break;
    }
    return phrase ? std::to_string(status) + " " + phrase : std::to_string(status);
}

std::string body_text(const HttpResponse & response) {
    return utf8_lossy(response.body);
}

} // namespace sonvera::llm_client
