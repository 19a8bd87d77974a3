#pragma once
// The texts that HTTP failures and URLs take in log lines and error answers.

#include "llm_client/http.h"

#include <string>
#include <string_view>

namespace sonvera::llm_client {

// "{context} (kind: {kinds}[, url: {url}]){detail}", also logged at error level.
std::string format_http_error_chain(std::string_view context, const HttpError & error);

// The URL without user name, password, query and fragment; "<invalid URL>" when it does not parse.
std::string display_url_for_log(const std::string & url);

// An error body as it may go into an error text: every occurrence of the key replaced by "[REDACTED]";
// outside debug mode also cut to a short prefix, since providers echo the prompt back.
std::string error_body_for_log(std::string_view body, std::string_view api_key, bool debug_mode);

} // namespace sonvera::llm_client
