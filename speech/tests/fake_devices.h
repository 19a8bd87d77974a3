#pragma once

// Compute devices that do not exist on this machine (a Metal GPU, an accelerator), registered with
// ggml's device registry. Starting one gives a CPU back end, enough for the selection code to run.
// Registration lasts for the process: use them in a forked child.

#include <ggml-backend.h>

namespace murmex_test {

ggml_backend_dev_t register_fake_device(const char * reg_name, const char * device_name, enum ggml_backend_dev_type type);

}  // namespace murmex_test
