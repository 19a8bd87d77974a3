#pragma once

// Runs a test body in a forked child, for state that lives once per process (the log sink before its
// first installation, ggml's device registry).

#include <functional>
#include <string>

namespace murmex_test {

struct ChildResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string standard_error;
};

ChildResult run_in_child(const std::function<int()> & body);

}  // namespace murmex_test
