/*
 * Opens a JSON object for reading by field name, after its type and repeated-field checks, and
 * reads floats that may be null.
 */
#include "worker_protocol/record_reading.h"

namespace sonvera::worker_protocol::reading {

std::expected<Fields, json::Error> open_record(const json::Value & v, std::span<const std::string_view> names,
                                               std::string_view expected) {
    if (!v.is_object())
        return std::unexpected(json::invalid_type(v, expected));
    SONVERA_TRY(json::refuse_repeated_fields(v.as_object(), names));
    // Borrows the object, so v must outlive the returned Fields.
    return Fields{&v.as_object(), v.position()};
}

std::expected<float, json::Error> as_f32_or_nan(const json::Value & v) {
    if (v.is_null())
        return std::numeric_limits<float>::quiet_NaN();
    return json::read_f32(v);
}

} // namespace sonvera::worker_protocol::reading
