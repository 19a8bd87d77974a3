#pragma once

// Assigns the value of an std::expected expression, or returns its error from the enclosing function.
#define MODEL_CONVERT_TRY_ASSIGN(target, expression)                                                         \
    do {                                                                                                     \
        auto value_ = (expression);                                                                          \
        if (!value_) {                                                                                       \
            return std::unexpected(value_.error());                                                          \
        }                                                                                                    \
        target = std::move(*value_);                                                                         \
    } while (false)
