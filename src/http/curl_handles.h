#pragma once

#include <curl/curl.h>

#include <memory>

namespace sonvera::http {

struct EasyDeleter {
    void operator()(CURL * handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM * handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist * list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's global set-up, done once for the process before the first handle.
void ensure_curl_initialised();

} // namespace sonvera::http
