#pragma once

// The binding's one error type: a kind, picked from the library's status, and a message naming the
// operation. Displaying it is how the worker reports it.

#include "worker_protocol/records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sonvera::murmex_cpp {

enum class ErrorKind : std::uint8_t {
    InvalidArgument,
    NotImplemented,
    ModelFileNotFound,
    ModelLoad,
    OutOfMemory,
    Backend,
    Unsupported,
    BadStructSize,
    InputTooLong,
    Aborted,
    OutputTruncated,
    OutputRepetition,
    UnsupportedRole,
    InputTooShort,
    VersionMismatch,
    Nul,
    Busy,
    Other,
};

struct BindingError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    // What the session held when a run stopped early (Aborted, OutputTruncated, OutputRepetition).
    std::shared_ptr<const worker_protocol::Transcript> partial;
    // For Nul: where the first NUL is, and the text that held it.
    std::size_t nul_position = 0;
    std::string nul_bytes;

    // The library's status turned into an error of `operation` ("load /m.gguf", "run", ...).
    static BindingError from_status(std::int32_t status, std::string_view operation);
    // The same with the cause the library logged, when it logged one.
    static BindingError from_status(std::int32_t status, std::string_view operation, std::string_view cause);
    static BindingError of(ErrorKind kind, std::string message);
    static BindingError nul(std::string_view text, std::size_t position);

    // "model file not found: load /m.gguf: file not found (status 3)"; the partial transcript never shows.
    std::string to_string() const;
};

} // namespace sonvera::murmex_cpp
