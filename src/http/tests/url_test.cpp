// Origins decide where the hub's token may go; log lines must not carry credentials or signed queries.
#include "http/status_text.h"
#include "http/url.h"

#include <gtest/gtest.h>

namespace {

using namespace sonvera::http;

TEST(Url, OriginsAreSchemeHostAndPort) {
    struct Case {
        std::string url;
        std::optional<std::string> origin;
    };
    const std::vector<Case> cases = {
        {"https://huggingface.co/org/x/resolve/main/f", "https://huggingface.co:443"},
        {"https://HuggingFace.CO:443/", "https://huggingface.co:443"},
        {"http://127.0.0.1:8080/a?b=c", "http://127.0.0.1:8080"},
        {"http://127.0.0.1/", "http://127.0.0.1:80"},
        {"https://user:pw@cdn.example/x", "https://cdn.example:443"},
        {"ftp://example.com/x", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Case & c : cases)
        EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
    EXPECT_NE(origin_of("https://huggingface.co"), origin_of("https://huggingface.co.evil.example"));
    EXPECT_NE(origin_of("https://huggingface.co"), origin_of("http://huggingface.co"));
    EXPECT_NE(origin_of("https://huggingface.co"), origin_of("https://huggingface.co:8443"));
}

TEST(Url, LoggableUrlsDropCredentialsAndQueries) {
    EXPECT_EQ(loggable_url("https://user:secret@cdn.example/blobs/abc?X-Amz-Signature=s#frag"),
              "https://cdn.example/blobs/abc");
    EXPECT_EQ(loggable_url("::"), "<invalid URL>");
}

TEST(StatusText, StandardPhrasesOrUnknown) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

} // namespace
