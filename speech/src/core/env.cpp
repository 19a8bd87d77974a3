/*
 * Reads behaviour switches from environment variables. Unset and empty variables count as the same
 * thing, and paired switches have a fixed winner when both are set. The environment is read again
 * on each call, so nothing is cached here.
 */
#include "core/env.h"

#include <cstdlib>
#include <cstring>

namespace murmex {

const char * getenv_nonempty(const char * name) {
    const char * value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

bool env_flag(const char * name) {
    const char * value = getenv_nonempty(name);
    // Only the first character counts: "0" and "01" are off, while "1" and even "false" are on.
    return value != nullptr && value[0] != '0';
}

bool env_switch(const char * on_name, const char * off_name, bool default_value) {
    // The on switch is tested first and wins when both are set; the default applies only when
    // neither is.
    if (env_flag(on_name)) {
        return true;
    }
    return env_flag(off_name) ? false : default_value;
}

bool use_direct_pw_conv(const char * backend_name) {
    if (env_flag("MURMEX_CONV_DIRECT_PW")) {
        return true;
    }
    if (env_flag("MURMEX_CONV_NO_DIRECT_PW")) {
        return false;
    }
    // With no override, direct convolution is chosen unless the backend's name contains "Vulkan";
    // a null name counts as not Vulkan.
    return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

void apply_flash_env(bool & first, bool & second) {
    if (env_flag("MURMEX_NO_FLASH")) {
        first = second = false;
    }
    // Applied second, so forcing wins when both variables are set. With neither, the caller's
    // values stay as they were.
    if (env_flag("MURMEX_FORCE_FLASH")) {
        first = second = true;
    }
}

bool gpu_roads_on_cpu() {
    return env_flag("MURMEX_TEST_GPU_ROADS_ON_CPU");
}

bool fault_matches_device(const char * switch_name, const char * device_name) {
    const char * pattern = getenv_nonempty(switch_name);
    if (pattern == nullptr) {
        return false;
    }
    // "*" matches even a null device name; other patterns match as a case-sensitive substring, so
    // "Vulkan" fits "Vulkan0".
    return std::strcmp(pattern, "*") == 0 ||
           (device_name != nullptr && std::strstr(device_name, pattern) != nullptr);
}

} // namespace murmex
