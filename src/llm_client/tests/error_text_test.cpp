/*
 * Pins down the exact text that the error formatting and log-URL helpers produce, so a change of
 * wording, order or separators fails here.
 */
#include "llm_client/error_text.h"

#include <gtest/gtest.h>

namespace sonvera::llm_client {
namespace {

TEST(ErrorText, UrlsInLogsLoseCredentialsQueryAndFragment) {
    // The user, password, query and fragment are gone while scheme, host, port and path stay.
    EXPECT_EQ(display_url_for_log("https://user:pw@api.example.com:8443/v1/models?key=abc#frag"),
              "https://api.example.com:8443/v1/models");
    EXPECT_EQ(display_url_for_log("http://127.0.0.1:11434/v1"), "http://127.0.0.1:11434/v1");
    EXPECT_EQ(display_url_for_log("not a url"), "<invalid URL>");
}

TEST(ErrorText, KindsUrlAndCauses) {
    HttpError plain;
    plain.description = "something failed";
    EXPECT_EQ(format_http_error_chain("Context", plain), "Context (kind: unknown): something failed");

    HttpError chained;
    // Two kinds are set at once, and the expected text lists both. Once causes exist they take the
    // place of the description, so "error sending request" is absent.
    chained.connect = chained.request = true;
    chained.url = "http://u:p@127.0.0.1:9/x?q=1";
    chained.description = "error sending request";
    chained.causes = {"Connection refused", "Couldn't connect to server"};
    EXPECT_EQ(format_http_error_chain("HTTP request failed", chained),
              "HTTP request failed (kind: connect, request, url: http://127.0.0.1:9/x): caused by: "
              "Connection refused -> Couldn't connect to server");

    // With a URL and no causes, the description "status" is left out too.
    HttpError with_url_only;
    with_url_only.status = true;
    with_url_only.url = "http://h/";
    with_url_only.description = "status";
    EXPECT_EQ(format_http_error_chain("C", with_url_only), "C (kind: status, url: http://h/)");

    HttpError many;
    many.request = true;
    many.description = "d";
    for (int i = 0; i < 20; ++i)
        many.causes.push_back(std::to_string(i));
    const auto text = format_http_error_chain("C", many);
    // Twenty causes numbered 0 to 19 go in and the text ends at 15, so the chain stops after
    // sixteen.
    EXPECT_TRUE(text.ends_with("-> 15")) << text;
}

} // namespace
} // namespace sonvera::llm_client
