#pragma once

// The JSON sections of frames: one Request or one Response each, written compact.

#include "worker_protocol/messages.h"
#include "json/error.h"

#include <expected>
#include <string>
#include <string_view>

namespace sonvera::worker_protocol {

std::expected<std::string, json::Error> encode_request_json(const Request & request);
std::expected<Request, json::Error> decode_request_json(std::string_view text);

std::expected<std::string, json::Error> encode_response_json(const Response & response);
std::expected<Response, json::Error> decode_response_json(std::string_view text);

} // namespace sonvera::worker_protocol
