/*
 * Starts the speech library's compute back ends, either by its defaults or with a mask, and turns
 * a failing status into a BindingError.
 */
#include "speech_binding/backends.h"

#include <murmex.h>

namespace sonvera::murmex_cpp {

std::expected<void, BindingError> init_backends(std::optional<std::uint32_t> allowed_mask) {
    // No mask and a mask of 0 differ: 0 still goes through the parameters below.
    if (!allowed_mask) {
        const murmex_status status = murmex_init_backends_default();
        if (status != MURMEX_STATUS_OK)
            return std::unexpected(BindingError::from_status(status, "init_backends_default"));
        return {};
    }
    murmex_backend_init_params params;
    // Must come before the assignments, which override the defaults it fills in.
    murmex_backend_init_params_init(&params);
    params.module_dir = nullptr;
    params.allowed_backends = *allowed_mask;
    const murmex_status status = murmex_init_backends_ex(&params);
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "init_backends_with"));
    return {};
}

} // namespace sonvera::murmex_cpp
