/*
 * Builds the binding's errors and renders them for display. A library status takes two paths that
 * meet in one error: its number selects the kind, and its text, with the operation in front,
 * becomes the message. The kind's own prefix is added only in to_string, so the message field
 * stays without it.
 */
#include "speech_binding/binding_error.h"

#include "speech_binding/text.h"

#include <murmex.h>

#include <fmt/format.h>

namespace sonvera::murmex_cpp {
namespace {

// Several statuses share one kind, for example 4, 5 and 6 all become ModelLoad. An unknown number
// becomes Other; from_status writes the number into the message, so the exact status is not lost.
ErrorKind kind_of_status(std::int32_t status) {
    switch (status) {
    case 1:
    case 9:
        return ErrorKind::InvalidArgument;
    case 2:
        return ErrorKind::NotImplemented;
    case 3:
        return ErrorKind::ModelFileNotFound;
    case 4:
    case 5:
    case 6:
        return ErrorKind::ModelLoad;
    case 7:
        return ErrorKind::OutOfMemory;
    case 8:
        return ErrorKind::Backend;
    case 10:
    case 11:
    case 12:
    case 15:
    case 16:
        return ErrorKind::Unsupported;
    case 13:
        return ErrorKind::Aborted;
    case 14:
        return ErrorKind::BadStructSize;
    case 17:
        return ErrorKind::InputTooLong;
    case 18:
        return ErrorKind::OutputTruncated;
    case 19:
        return ErrorKind::OutputRepetition;
    case 20:
        return ErrorKind::UnsupportedRole;
    case 21:
        return ErrorKind::InputTooShort;
    default:
        return ErrorKind::Other;
    }
}

} // namespace

BindingError BindingError::from_status(std::int32_t status, std::string_view operation) {
    const char * library_text = murmex_status_string(static_cast<murmex_status>(status));
    // When the library has no text for a status, the number stands in: status 99 from "run" gives
    // "run: status 99 (status 99)".
    const std::string text =
        library_text != nullptr ? from_c_text(library_text) : fmt::format("status {}", status);
    std::string message = operation.empty() ? fmt::format("{} (status {})", text, status)
                                            : fmt::format("{}: {} (status {})", operation, text, status);
    return of(kind_of_status(status), std::move(message));
}

BindingError BindingError::from_status(std::int32_t status, std::string_view operation,
                                       std::string_view cause) {
    BindingError error = from_status(status, operation);
    // The cause goes last, after the status number, as in "run: text (status 8): cause". An empty
    // cause leaves the message without a trailing colon.
    if (!cause.empty())
        error.message += fmt::format(": {}", cause);
    return error;
}

// The other fields keep their defaults: no partial transcript and no NUL position.
BindingError BindingError::of(ErrorKind kind, std::string message) {
    BindingError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

BindingError BindingError::nul(std::string_view text, std::size_t position) {
    BindingError e =
        of(ErrorKind::Nul, fmt::format("nul byte found in provided data at position: {}", position));
    e.nul_position = position;
    // Copied with its length, so the bytes from the NUL onward are kept too; the message names
    // only the position.
    e.nul_bytes = std::string(text);
    return e;
}

std::string BindingError::to_string() const {
    // Indexed by the numeric value of ErrorKind, so both lists need the same order and length:
    // ModelFileNotFound is 2 and picks the third entry. A new kind needs its text at the same
    // place.
    static constexpr std::string_view displays[] = {
        "invalid argument: {}",
        "not implemented by this model: {}",
        "model file not found: {}",
        "model load failed: {}",
        "out of memory: {}",
        "backend error: {}",
        "unsupported request: {}",
        "ABI struct-size mismatch: {}",
        "input too long: {}",
        "operation aborted: {}",
        "output truncated before end-of-stream: {}",
        "output began repeating before end-of-stream: {}",
        "unsupported role: {}",
        "input too short: {}",
        "native library version mismatch: {}",
        "string contains an interior NUL byte: {}",
        "model busy: {}",
        "{}",
    };
    // The template is chosen at run time, hence fmt::runtime. The message is an argument, so
    // braces inside it are printed as they stand.
    return fmt::format(fmt::runtime(displays[static_cast<std::size_t>(kind)]), message);
}

} // namespace sonvera::murmex_cpp
