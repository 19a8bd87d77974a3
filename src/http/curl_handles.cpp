#include "http/curl_handles.h"

namespace sonvera::http {

void ensure_curl_initialised() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

} // namespace sonvera::http
