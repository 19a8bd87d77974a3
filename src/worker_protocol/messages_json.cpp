/*
 * Turns one request or response into compact JSON text and back again. Writing goes from the
 * variant through std::visit to a json::Value tree whose outer object has the variant's name as
 * its single key, or to a bare string for a variant without fields, and then to text. Reading
 * parses the text, finds the name's index in a table, and lets a switch on that index choose the
 * record to fill. The index numbers in the switches and the order of the name tables therefore
 * have to change together. Errors travel up as std::expected values, and the first one ends the
 * read.
 */
#include "worker_protocol/messages_json.h"

#include "worker_protocol/record_reading.h"
#include "worker_protocol/records_json.h"
#include "json/reader.h"
#include "json/writer.h"

#include <algorithm>
#include <array>

namespace sonvera::worker_protocol {
namespace {

using json::Object;
using json::Value;
using namespace reading;

// The position of a name is the case number in read_request: Load is 1, Feed is 4 and StreamReset
// is 6. request_value spells the same names as literals, so a renamed variant has to change in
// both places.
constexpr std::array<std::string_view, 7> request_names = {"Hello", "Load",     "Run",        "StreamBegin",
                                                           "Feed",  "Finalize", "StreamReset"};
// Used from two sides: read_response switches on the position, and response_kind indexes the table
// with the variant's own index(). The order must therefore equal the order of the alternatives in
// Response, or a message would be named wrongly.
constexpr std::array<std::string_view, 7> response_names = {"Hello",     "Loaded", "Transcript", "Fed",
                                                            "Finalized", "Ok",     "Error"};

// Builds the object with one key that names the variant, so the name Loaded and a payload give
// {"Loaded": payload}. Copying the name gives the object its own string instead of a view.
Value tagged(std::string_view name, Value payload) {
    Object o;
    o.add(std::string(name), std::move(payload));
    return Value::object(std::move(o));
}

// Same shape as tagged, used for a body with a single field. Nested inside tagged it gives
// {"Hello":{"list_devices":true}}.
Value one_member(std::string_view name, Value value) {
    return tagged(name, std::move(value));
}

// Keys keep the order of the add calls, so moving an add changes the text that is produced.
std::expected<std::string, json::Error> write_compact(const Value & v) {
    return json::write(v, {json::KeyOrder::as_built, json::Layout::compact});
}

// The variant a message names, with its payload; unit variants may be a string or hold null.
struct Tagged {
    // Position in the name table handed to read_tag, so it has a meaning only together with that
    // table.
    std::size_t index;
    const Value * payload; // nullptr for the string form
    json::Position at;
};

// Only the name is settled here; whether a payload must be present depends on the variant and is
// left to expect_unit and expect_payload. The payload pointer is borrowed from the parsed tree, so
// that tree has to outlive the Tagged.
std::expected<Tagged, json::Error> read_tag(const Value & v, std::span<const std::string_view> names,
                                            std::string_view expected) {
    auto tag = json::read_variant_tag(v, expected);
    // Tests a copy of the expected, so tag itself is still whole and can be dereferenced below.
    SONVERA_TRY(tag);
    const auto found = std::find(names.begin(), names.end(), tag->name);
    if (found == names.end())
        return std::unexpected(json::unknown_variant(tag->name, names, tag->position));
    return Tagged{static_cast<std::size_t>(found - names.begin()), tag->payload, tag->position};
}

// Accepts both "Feed" and {"Feed":null}; {"Feed":{}} is refused, because an empty object is not
// null.
std::expected<void, json::Error> expect_unit(const Tagged & tag) {
    if (tag.payload != nullptr && !tag.payload->is_null())
        return std::unexpected(json::invalid_type(*tag.payload, "unit variant"));
    return {};
}

// Refuses the bare string form, such as "Run", and reports it at the tag since there is no payload
// to point at. A null payload passes and is judged by the reader of the body.
std::expected<const Value *, json::Error> expect_payload(const Tagged & tag, std::string_view kind) {
    if (tag.payload == nullptr)
        return std::unexpected(json::invalid_type("unit variant", kind, tag.at));
    return tag.payload;
}

// ---- requests ----

Value request_value(const Request & request) {
    // The last branch has no type test, so a new alternative of Request without its own branch
    // would compile and be written as StreamReset.
    return std::visit(
        [](const auto & r) -> Value {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, request::Hello>) {
                return tagged("Hello", one_member("list_devices", Value::boolean(r.list_devices)));
            } else if constexpr (std::is_same_v<T, request::Load>) {
                Object o;
                o.add("path", Value::string(r.path));
                o.add("backend", Value::string(std::string(name_of(r.backend))));
                o.add("device", to_json(r.device));
                return tagged("Load", Value::object(std::move(o)));
            } else if constexpr (std::is_same_v<T, request::Run>) {
                return tagged("Run", one_member("options", to_json(r.options)));
            } else if constexpr (std::is_same_v<T, request::StreamBegin>) {
                Object o;
                o.add("run", to_json(r.run));
                o.add("stream", to_json(r.stream));
                return tagged("StreamBegin", Value::object(std::move(o)));
            } else if constexpr (std::is_same_v<T, request::Feed>) {
                return Value::string("Feed");
            } else if constexpr (std::is_same_v<T, request::Finalize>) {
                return tagged("Finalize", one_member("want_language", Value::boolean(r.want_language)));
            } else {
                return Value::string("StreamReset");
            }
        },
        request);
}

// These lists go to open_record for its repeated-field check; the fields themselves are looked up
// by the names in read_request. A new field has to be added to both.
constexpr std::array<std::string_view, 1> hello_request_fields = {"list_devices"};
constexpr std::array<std::string_view, 3> load_fields = {"path", "backend", "device"};
constexpr std::array<std::string_view, 1> run_fields = {"options"};
constexpr std::array<std::string_view, 2> stream_begin_fields = {"run", "stream"};
constexpr std::array<std::string_view, 1> finalize_fields = {"want_language"};

std::expected<Request, json::Error> read_request(const Value & v) {
    auto tag = read_tag(v, request_names, "enum Request");
    SONVERA_TRY(tag);
    // Feed and StreamReset have no fields, so they leave before expect_payload, which would refuse
    // their string form.
    if (tag->index == 4 || tag->index == 6) {
        SONVERA_TRY(expect_unit(*tag));
        return tag->index == 4 ? Request(request::Feed{}) : Request(request::StreamReset{});
    }
    auto payload = expect_payload(*tag, "struct variant");
    SONVERA_TRY(payload);
    // The first star opens the expected, the second follows the pointer into the parsed tree.
    const Value & body = **payload;
    switch (tag->index) {
    case 0: {
        auto f = open_record(body, hello_request_fields, "struct variant Request::Hello");
        SONVERA_TRY(f);
        request::Hello r;
        // The fields at this level are required, while the option records inside Run and
        // StreamBegin fill missing fields with defaults: {"Run":{"options":{}}} is accepted and
        // {"Run":{}} is not.
        SONVERA_TRY(required_field(*f, "list_devices", r.list_devices, as_bool));
        return r;
    }
    case 1: {
        auto f = open_record(body, load_fields, "struct variant Request::Load");
        SONVERA_TRY(f);
        request::Load r;
        SONVERA_TRY(required_field(*f, "path", r.path, as_string));
        SONVERA_TRY(required_field(*f, "backend", r.backend, read_backend_kind));
        SONVERA_TRY(required_field(*f, "device", r.device, read_device_selector));
        return r;
    }
    case 2: {
        auto f = open_record(body, run_fields, "struct variant Request::Run");
        SONVERA_TRY(f);
        request::Run r;
        SONVERA_TRY(required_field(*f, "options", r.options, read_run_options));
        return r;
    }
    case 3: {
        auto f = open_record(body, stream_begin_fields, "struct variant Request::StreamBegin");
        SONVERA_TRY(f);
        request::StreamBegin r;
        SONVERA_TRY(required_field(*f, "run", r.run, read_run_options));
        SONVERA_TRY(required_field(*f, "stream", r.stream, read_stream_options));
        return r;
    }
    // Only index 5, Finalize, is left: 4 and 6 returned above, and read_tag gives no index past 6.
    default: {
        auto f = open_record(body, finalize_fields, "struct variant Request::Finalize");
        SONVERA_TRY(f);
        request::Finalize r;
        SONVERA_TRY(required_field(*f, "want_language", r.want_language, as_bool));
        return r;
    }
    }
}

// ---- responses ----

Value devices_value(const std::optional<std::vector<DeviceInfo>> & devices) {
    // No list and an empty list stay apart: nullopt becomes null, an empty vector becomes [], and
    // the nullable reader in read_response restores the same difference.
    if (!devices)
        return Value::null();
    json::Array out;
    out.reserve(devices->size());
    for (const DeviceInfo & d : *devices)
        out.push_back(to_json(d));
    return Value::array(std::move(out));
}

Value response_value(const Response & response) {
    return std::visit(
        [](const auto & r) -> Value {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, response::Hello>) {
                return tagged("Hello", one_member("devices", devices_value(r.devices)));
            } else if constexpr (std::is_same_v<T, response::Loaded>) {
                return tagged("Loaded", to_json(r.info));
            } else if constexpr (std::is_same_v<T, response::Transcript>) {
                return tagged("Transcript", to_json(r.transcript));
            } else if constexpr (std::is_same_v<T, response::Fed>) {
                Object o;
                o.add("update", to_json(r.update));
                // An unset text is written as null, not left out, so the object has both keys
                // either way.
                o.add("text", r.text ? to_json(*r.text) : Value::null());
                return tagged("Fed", Value::object(std::move(o)));
            } else if constexpr (std::is_same_v<T, response::Finalized>) {
                Object o;
                o.add("update", to_json(r.update));
                o.add("text", to_json(r.text));
                o.add("language", r.language ? Value::string(*r.language) : Value::null());
                return tagged("Finalized", Value::object(std::move(o)));
            } else if constexpr (std::is_same_v<T, response::Ok>) {
                return Value::string("Ok");
            } else {
                // This branch needs a message member, which response::Error has; its payload is a
                // plain string instead of an object.
                return tagged("Error", Value::string(r.message));
            }
        },
        response);
}

constexpr std::array<std::string_view, 1> hello_response_fields = {"devices"};
constexpr std::array<std::string_view, 2> fed_fields = {"update", "text"};
constexpr std::array<std::string_view, 3> finalized_fields = {"update", "text", "language"};

std::expected<Response, json::Error> read_response(const Value & v) {
    auto tag = read_tag(v, response_names, "enum Response");
    SONVERA_TRY(tag);
    if (tag->index == 5) {
        SONVERA_TRY(expect_unit(*tag));
        return response::Ok{};
    }
    // The chosen words only shape the error text: 0, 3 and 4 are Hello, Fed and Finalized, whose
    // fields are listed in this file, while the others wrap one value.
    auto payload = expect_payload(
        *tag, tag->index == 0 || tag->index == 3 || tag->index == 4 ? "struct variant" : "newtype variant");
    SONVERA_TRY(payload);
    const Value & body = **payload;
    switch (tag->index) {
    case 0: {
        auto f = open_record(body, hello_response_fields, "struct variant Response::Hello");
        SONVERA_TRY(f);
        response::Hello r;
        SONVERA_TRY(optional_field(*f, "devices", r.devices, nullable(list_of(read_device_info))));
        return r;
    }
    // Loaded, like Transcript, has no field name between tag and record: the body is the record
    // itself.
    case 1: {
        auto info = read_loaded_info(body);
        SONVERA_TRY(info);
        return response::Loaded{std::move(*info)};
    }
    case 2: {
        auto transcript = read_transcript(body);
        SONVERA_TRY(transcript);
        return response::Transcript{std::move(*transcript)};
    }
    case 3: {
        auto f = open_record(body, fed_fields, "struct variant Response::Fed");
        SONVERA_TRY(f);
        response::Fed r;
        SONVERA_TRY(required_field(*f, "update", r.update, read_stream_update));
        SONVERA_TRY(optional_field(*f, "text", r.text, nullable(read_stream_text)));
        return r;
    }
    case 4: {
        auto f = open_record(body, finalized_fields, "struct variant Response::Finalized");
        SONVERA_TRY(f);
        response::Finalized r;
        SONVERA_TRY(required_field(*f, "update", r.update, read_stream_update));
        SONVERA_TRY(required_field(*f, "text", r.text, read_stream_text));
        SONVERA_TRY(optional_field(*f, "language", r.language, nullable(as_string)));
        return r;
    }
    // Index 6, Error, is what remains, since Ok returned before the switch.
    default: {
        auto message = json::read_string(body);
        SONVERA_TRY(message);
        return response::Error{std::move(*message)};
    }
    }
}

} // namespace

std::expected<std::string, json::Error> encode_request_json(const Request & request) {
    return write_compact(request_value(request));
}

std::expected<Request, json::Error> decode_request_json(std::string_view text) {
    auto value = json::parse(text);
    SONVERA_TRY(value);
    // value owns the tree that the tag's payload pointer refers to, and it stays alive until
    // read_request has returned.
    return read_request(*value);
}

std::expected<std::string, json::Error> encode_response_json(const Response & response) {
    return write_compact(response_value(response));
}

std::expected<Response, json::Error> decode_response_json(std::string_view text) {
    auto value = json::parse(text);
    SONVERA_TRY(value);
    return read_response(*value);
}

std::string_view response_kind(const Response & response) {
    return response_names[response.index()];
}

// Names just the kind, so the message inside an Error response does not appear in this text.
std::string unexpected_response_text(const Response & response) {
    return "unexpected transcription worker response: " + std::string(response_kind(response));
}

} // namespace sonvera::worker_protocol
