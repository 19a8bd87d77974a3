#pragma once

// The library's environment switches. A switch is on when set, not empty and not starting with '0'.

namespace murmex {

// The value, or null when the variable is unset or empty.
const char * getenv_nonempty(const char * name);

bool env_flag(const char * name);

// True when `on_name` is on; otherwise `default_value`, unless `off_name` is on.
bool env_switch(const char * on_name, const char * off_name, bool default_value);

// Pointwise convolutions as plain matrix products: the default except on Vulkan back ends.
bool use_direct_pw_conv(const char * backend_name);

// The caller sets both flash-attention choices to its defaults first.
void apply_flash_env(bool & first, bool & second);

// Test-only: MURMEX_TEST_GPU_ROADS_ON_CPU makes families take their GPU-only roads (fixed step graphs,
// batched decoding) on the CPU device, so those roads can be verified on machines without a GPU.
bool gpu_roads_on_cpu();

// Fault-injection switches: set and non-empty, and either "*" or a part of `device_name`.
bool fault_matches_device(const char * switch_name, const char * device_name);

} // namespace murmex
