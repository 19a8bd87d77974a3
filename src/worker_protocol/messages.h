#pragma once

// The messages of the worker conversation: the application sends one Request, the worker answers with
// exactly one Response.

#include "worker_protocol/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonvera::worker_protocol {

namespace request {
struct Hello {
    bool list_devices = false;
};
struct Load {
    std::string path;
    BackendKind backend = BackendKind::Auto;
    DeviceSelector device;
};
struct Run {
    RunOptions options;
};
struct StreamBegin {
    RunOptions run;
    StreamOptions stream;
};
struct Feed {};
struct Finalize {
    bool want_language = false;
};
struct StreamReset {};
} // namespace request

using Request = std::variant<request::Hello, request::Load, request::Run, request::StreamBegin, request::Feed,
                             request::Finalize, request::StreamReset>;

namespace response {
struct Hello {
    std::optional<std::vector<DeviceInfo>> devices;
};
struct Loaded {
    LoadedInfo info;
};
struct Transcript {
    worker_protocol::Transcript transcript;
};
struct Fed {
    StreamUpdate update;
    std::optional<StreamText> text;
};
struct Finalized {
    StreamUpdate update;
    StreamText text;
    std::optional<std::string> language;
};
struct Ok {};
struct Error {
    std::string message;
};
} // namespace response

using Response = std::variant<response::Hello, response::Loaded, response::Transcript, response::Fed,
                              response::Finalized, response::Ok, response::Error>;

// The variant's name ("Hello", "Transcript", ...). Reports of an unexpected answer show this alone: the
// answer itself may hold a transcript, which never goes into a log or an error text.
std::string_view response_kind(const Response & response);

// "unexpected transcription worker response: {kind}".
std::string unexpected_response_text(const Response & response);

} // namespace sonvera::worker_protocol
